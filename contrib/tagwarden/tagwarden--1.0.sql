/* contrib/tagwarden/tagwarden--1.0.sql */

\echo Use "CREATE EXTENSION tagwarden" to load this file. \quit

-- The schema is the extension's own: CREATE EXTENSION fails when a schema
-- of that name exists already, so no object of someone else's is adopted.
CREATE SCHEMA tagwarden;
GRANT USAGE ON SCHEMA tagwarden TO PUBLIC;

-- ----------------------------------------------------------------
-- Catalog.  The module reads and writes these tables itself, without
-- privilege checks; nobody else has any right on them.  Column positions
-- are fixed: the module addresses columns by position.
-- ----------------------------------------------------------------

CREATE SEQUENCE tagwarden.tagwarden_policy_oid_seq
	AS integer MINVALUE 1 MAXVALUE 2147483647 NO CYCLE;

CREATE TABLE tagwarden.tagwarden_policy (
	oid oid NOT NULL,
	policy_name name NOT NULL,
	policy_col_name name NOT NULL,
	policy_col_hidden boolean NOT NULL,
	policy_enable boolean NOT NULL
);
CREATE UNIQUE INDEX tagwarden_policy_oid_index
	ON tagwarden.tagwarden_policy (oid);
CREATE UNIQUE INDEX tagwarden_policy_name_index
	ON tagwarden.tagwarden_policy (policy_name);
CREATE UNIQUE INDEX tagwarden_policy_col_name_index
	ON tagwarden.tagwarden_policy (policy_col_name);

CREATE TABLE tagwarden.tagwarden_level (
	policy_oid oid NOT NULL,
	level_id smallint NOT NULL,
	level_name name NOT NULL,
	level_alias name NOT NULL
);
CREATE UNIQUE INDEX tagwarden_level_id_index
	ON tagwarden.tagwarden_level (policy_oid, level_id);
CREATE UNIQUE INDEX tagwarden_level_name_index
	ON tagwarden.tagwarden_level (policy_oid, level_name);

CREATE TABLE tagwarden.tagwarden_compartment (
	policy_oid oid NOT NULL,
	comp_id smallint NOT NULL,
	comp_name name NOT NULL,
	comp_alias name NOT NULL
);
CREATE UNIQUE INDEX tagwarden_compartment_id_index
	ON tagwarden.tagwarden_compartment (policy_oid, comp_id);
CREATE UNIQUE INDEX tagwarden_compartment_name_index
	ON tagwarden.tagwarden_compartment (policy_oid, comp_name);

CREATE TABLE tagwarden.tagwarden_label (
	label_id integer NOT NULL,
	policy_oid oid NOT NULL,
	label_level smallint NOT NULL,
	label_comps int2vector NOT NULL,
	label_reserved text
);
CREATE UNIQUE INDEX tagwarden_label_id_index
	ON tagwarden.tagwarden_label (label_id);

CREATE TABLE tagwarden.tagwarden_policy_enforcement (
	policy_oid oid NOT NULL,
	relation_oid oid NOT NULL
);
CREATE UNIQUE INDEX tagwarden_policy_enforcement_index
	ON tagwarden.tagwarden_policy_enforcement (policy_oid, relation_oid);

CREATE TABLE tagwarden.tagwarden_user (
	user_oid oid NOT NULL,
	policy_oid oid NOT NULL,
	privileges smallint NOT NULL,
	max_level smallint NOT NULL,
	min_write_level smallint NOT NULL,
	def_level smallint NOT NULL,
	row_level smallint NOT NULL,
	max_read_comps int2vector,
	max_write_comps int2vector,
	def_comps int2vector,
	row_comps int2vector,
	min_write_comps int2vector
);
CREATE UNIQUE INDEX tagwarden_user_index
	ON tagwarden.tagwarden_user (user_oid, policy_oid);

CREATE TABLE tagwarden.tagwarden_obj (
	policy_oid oid NOT NULL,
	policy_name name NOT NULL,
	obj_type name NOT NULL,
	schema_oid oid NOT NULL,
	obj_oid oid NOT NULL,
	label_id integer NOT NULL
);

-- The security administrator, recorded by oid when the extension is
-- created: the role that the host layer's setting names then.  Only that
-- role is the administrator; a role made later under the setting's name is
-- not.  Without a row (the role did not exist yet), no administrator
-- function works until a superuser records the role here.
CREATE TABLE tagwarden.tagwarden_admin (
	role_oid oid NOT NULL
);
INSERT INTO tagwarden.tagwarden_admin
	SELECT r.oid FROM pg_catalog.pg_roles r
	WHERE r.rolname = pg_catalog.current_setting('quorlen_host.security_admin_role', true);

REVOKE ALL ON ALL TABLES IN SCHEMA tagwarden FROM PUBLIC;
REVOKE ALL ON SEQUENCE tagwarden.tagwarden_policy_oid_seq FROM PUBLIC;

-- pg_dump keeps the catalog's rows and the sequence's position
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_policy', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_level', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_compartment', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_label', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_policy_enforcement', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_user', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_obj', '');
SELECT pg_catalog.pg_extension_config_dump('tagwarden.tagwarden_policy_oid_seq', '');

-- ----------------------------------------------------------------
-- Listings, callable by anyone
-- ----------------------------------------------------------------

CREATE FUNCTION tagwarden.GetTagwardenPolicy(
	OUT oid oid, OUT policy_name name, OUT policy_col_name name,
	OUT policy_col_hidden boolean, OUT policy_enable boolean)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'GetTagwardenPolicy'
LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.GetTagwardenPolicyEnforcement(
	OUT policy_oid oid, OUT relation_oid oid)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'GetTagwardenPolicyEnforcement'
LANGUAGE C VOLATILE;

-- ----------------------------------------------------------------
-- Administration: only the security administrator gets past the
-- functions' own check.  They check null arguments themselves, so none
-- is strict.
-- ----------------------------------------------------------------

CREATE FUNCTION tagwarden.CreatePolicyMac(policy_name text, policy_column_name text,
	hide_column boolean)
RETURNS void AS 'MODULE_PATHNAME', 'CreatePolicyMac' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropPolicy(policy_name text, drop_column boolean)
RETURNS void AS 'MODULE_PATHNAME', 'DropPolicy' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.EnablePolicy(policy_name text)
RETURNS void AS 'MODULE_PATHNAME', 'EnablePolicy' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DisablePolicy(policy_name text)
RETURNS void AS 'MODULE_PATHNAME', 'DisablePolicy' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.CreateLevel(policy_name text, level_name text, level_id smallint)
RETURNS void AS 'MODULE_PATHNAME', 'CreateLevel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropLevelById(policy_name text, level_id smallint)
RETURNS void AS 'MODULE_PATHNAME', 'DropLevelById' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropLevelByName(policy_name text, level_name text)
RETURNS void AS 'MODULE_PATHNAME', 'DropLevelByName' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.CreateCompartment(policy_name text, compartment_name text,
	compartment_id smallint)
RETURNS void AS 'MODULE_PATHNAME', 'CreateCompartment' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropCompartmentById(policy_name text, compartment_id smallint)
RETURNS void AS 'MODULE_PATHNAME', 'DropCompartmentById' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropCompartmentByName(policy_name text, compartment_name text)
RETURNS void AS 'MODULE_PATHNAME', 'DropCompartmentByName' LANGUAGE C VOLATILE;

-- Labels
CREATE FUNCTION tagwarden.CreateLabel(policy_name text, label text, label_id integer)
RETURNS void AS 'MODULE_PATHNAME', 'CreateLabel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropLabelById(policy_name text, label_id integer)
RETURNS void AS 'MODULE_PATHNAME', 'DropLabelById' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropLabelByName(policy_name text, label text)
RETURNS void AS 'MODULE_PATHNAME', 'DropLabelByName' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.AlterLabelById(policy_name text, label_id integer, new_label text)
RETURNS void AS 'MODULE_PATHNAME', 'AlterLabelById' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.AlterLabelByName(policy_name text, old_label text, new_label text)
RETURNS void AS 'MODULE_PATHNAME', 'AlterLabelByName' LANGUAGE C VOLATILE;

-- User authorizations; an argument left NULL takes its default
CREATE FUNCTION tagwarden.SetUserLabels(policy_name text, user_name text,
	max_read_label text, max_write_label text DEFAULT NULL,
	min_write_label text DEFAULT NULL, def_label text DEFAULT NULL,
	row_label text DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'SetUserLabels' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetLevels(policy_name text, user_name text,
	max_level text, min_write_level text DEFAULT NULL,
	def_level text DEFAULT NULL, row_level text DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'SetLevels' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetCompartments(policy_name text, user_name text,
	read_comps text, write_comps text DEFAULT NULL, def_comps text DEFAULT NULL,
	row_comps text DEFAULT NULL, min_write_comps text DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME', 'SetCompartments' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetDefaultLabel(policy_name text, user_name text, label text)
RETURNS void AS 'MODULE_PATHNAME', 'SetDefaultLabel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetDefRowLabel(policy_name text, user_name text, label text)
RETURNS void AS 'MODULE_PATHNAME', 'SetDefRowLabel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetUserPrivs(policy_name text, user_name text, privileges text)
RETURNS void AS 'MODULE_PATHNAME', 'SetUserPrivs' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropUserAccess(policy_name text, user_name text)
RETURNS void AS 'MODULE_PATHNAME', 'DropUserAccess' LANGUAGE C VOLATILE;

-- The session's own labels
CREATE FUNCTION tagwarden.ShowLabel(
	OUT policy_id oid, OUT user_id oid, OUT privs text, OUT max_read_label text,
	OUT max_write_label text, OUT min_write_level text, OUT read_label text,
	OUT write_label text, OUT row_label text)
RETURNS SETOF record AS 'MODULE_PATHNAME', 'ShowLabel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.ShowLabelLookup(
	OUT policy_id oid, OUT deault_row_label_id integer, OUT max_label_id integer,
	OUT min_label_id integer, OUT label_count integer)
RETURNS SETOF record AS 'MODULE_PATHNAME', 'ShowLabelLookup' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.ShowLabelMediation(
	OUT label_id integer, OUT policy_id oid, OUT information_mask integer)
RETURNS SETOF record AS 'MODULE_PATHNAME', 'ShowLabelMediation' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetLabel(policy_name text, label text)
RETURNS void AS 'MODULE_PATHNAME', 'SetLabel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.SetRowLabel(policy_name text, label text)
RETURNS void AS 'MODULE_PATHNAME', 'SetRowLabel' LANGUAGE C VOLATILE;

-- ----------------------------------------------------------------
-- Functions that rewritten queries and the labelled COPY call; the module
-- finds them by name in this schema.  They handle NULL input themselves.
-- Their answers depend on the session's labels, which change between
-- executions of one plan: none is IMMUTABLE, so no plan folds an answer
-- in.  Those a scan calls are parallel safe: a parallel worker builds the
-- session's caches itself and takes the session's labels from the leader's
-- settings, so its answers are the leader's.
-- ----------------------------------------------------------------

CREATE FUNCTION tagwarden.generate_default_label_value(policy_id oid)
RETURNS integer AS 'MODULE_PATHNAME', 'GenDefaultLabelValue' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.read_mediation(policy_id oid, label_id integer)
RETURNS boolean AS 'MODULE_PATHNAME', 'ReadMediation' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION tagwarden.write_mediation(policy_id oid, label_id integer)
RETURNS boolean AS 'MODULE_PATHNAME', 'WriteMediation' LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE FUNCTION tagwarden.label_insert(policy_id oid, label_id integer)
RETURNS integer AS 'MODULE_PATHNAME', 'LabelInsertCheck' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.label_update(policy_id oid, old_label_id integer,
	new_label_id integer)
RETURNS integer AS 'MODULE_PATHNAME', 'LabelUpdateCheck' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.label_to_char(label_id integer)
RETURNS varchar AS 'MODULE_PATHNAME', 'LabelToChar' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION tagwarden.char_to_label(policy_name text, label text)
RETURNS integer AS 'MODULE_PATHNAME', 'CharToLabel' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION tagwarden.policy_read_max_label_id(policy_id oid)
RETURNS integer AS 'MODULE_PATHNAME', 'GetPolicyReadMaxLabelId' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION tagwarden.policy_read_min_label_id(policy_id oid)
RETURNS integer AS 'MODULE_PATHNAME', 'GetPolicyReadMINLabelId' LANGUAGE C STABLE PARALLEL SAFE;

-- Whether the session may read the planner's statistics of a relation:
-- those of a protected table only the security administrator.
CREATE FUNCTION tagwarden.statistics_visible(relation_oid oid)
RETURNS boolean AS 'MODULE_PATHNAME', 'StatisticsVisible' LANGUAGE C STABLE PARALLEL SAFE;

-- ----------------------------------------------------------------
-- Table and object policies, for the security administrator
-- ----------------------------------------------------------------

CREATE FUNCTION tagwarden.ApplyPolicy(policy_name text, schema_name text, table_name text)
RETURNS void AS 'MODULE_PATHNAME', 'ApplyPolicy' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.RemovePolicy(policy_name text, schema_name text, table_name text,
	drop_column boolean)
RETURNS void AS 'MODULE_PATHNAME', 'RemovePolicy' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.ApplyObjPolicy(policy_name text, obj_type text, schema_name text,
	obj_name text, label text)
RETURNS void AS 'MODULE_PATHNAME', 'ApplyObjPolicy' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.DropObjPolicy(policy_name text, obj_type text, schema_name text,
	obj_name text)
RETURNS void AS 'MODULE_PATHNAME', 'DropObjPolicy' LANGUAGE C VOLATILE;
