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

-- ----------------------------------------------------------------
-- Functions that rewritten queries and the labelled COPY call; the module
-- finds them by name in this schema.  They handle NULL input themselves.
-- ----------------------------------------------------------------

CREATE FUNCTION tagwarden.generate_default_label_value(policy_id oid)
RETURNS integer AS 'MODULE_PATHNAME', 'GenDefaultLabelValue' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.read_mediation(policy_id oid, label_id integer)
RETURNS boolean AS 'MODULE_PATHNAME', 'ReadMediation' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.write_mediation(policy_id oid, label_id integer)
RETURNS boolean AS 'MODULE_PATHNAME', 'WriteMediation' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.label_insert(policy_id oid, label_id integer)
RETURNS integer AS 'MODULE_PATHNAME', 'LabelInsertCheck' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.label_update(policy_id oid, old_label_id integer,
	new_label_id integer)
RETURNS integer AS 'MODULE_PATHNAME', 'LabelUpdateCheck' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.label_to_char(label_id integer)
RETURNS varchar AS 'MODULE_PATHNAME', 'LabelToChar' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.char_to_label(policy_name text, label text)
RETURNS integer AS 'MODULE_PATHNAME', 'CharToLabel' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.policy_read_max_label_id(policy_id oid)
RETURNS integer AS 'MODULE_PATHNAME', 'GetPolicyReadMaxLabelId' LANGUAGE C VOLATILE;

CREATE FUNCTION tagwarden.policy_read_min_label_id(policy_id oid)
RETURNS integer AS 'MODULE_PATHNAME', 'GetPolicyReadMINLabelId' LANGUAGE C VOLATILE;
