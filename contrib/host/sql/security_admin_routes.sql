-- The security administrator is pinned to a role oid when the setting is
-- assigned, and no role but a superuser can make itself administrator,
-- change the administrator role or remove it, whatever the route.
CREATE EXTENSION quorlen_host;
CREATE ROLE regress_qh_admin;
CREATE ROLE regress_qh_creator CREATEROLE;
CREATE ROLE regress_qh_member;
GRANT regress_qh_admin TO regress_qh_member;
SET quorlen_host.security_admin_role = 'regress_qh_admin';

-- renaming the role keeps it the administrator; a new role of its old
-- name is not
ALTER ROLE regress_qh_admin RENAME TO regress_qh_admin_renamed;
CREATE ROLE regress_qh_admin;
SET ROLE regress_qh_admin;
SELECT current_user, quorlen_host_is_security_admin();
RESET ROLE;
SET ROLE regress_qh_admin_renamed;
SELECT current_user, quorlen_host_is_security_admin();
RESET ROLE;
DROP ROLE regress_qh_admin;
ALTER ROLE regress_qh_admin_renamed RENAME TO regress_qh_admin;

-- the administrator's own session, and a session of a direct member
SET SESSION AUTHORIZATION regress_qh_admin;
SELECT current_user, quorlen_host_is_security_admin();
RESET SESSION AUTHORIZATION;
SET SESSION AUTHORIZATION regress_qh_member;
SET ROLE regress_qh_admin;
SELECT current_user, quorlen_host_is_security_admin();
RESET ROLE;
RESET SESSION AUTHORIZATION;

-- a role with CREATEROLE: every route to the administrator is refused
SET SESSION AUTHORIZATION regress_qh_creator;
GRANT regress_qh_admin TO regress_qh_creator;
GRANT regress_qh_admin TO regress_qh_creator WITH ADMIN OPTION;
GRANT regress_qh_admin TO regress_qh_member;
CREATE ROLE regress_qh_sneak IN ROLE regress_qh_admin;
CREATE GROUP regress_qh_sneak IN GROUP regress_qh_admin;
ALTER GROUP regress_qh_admin ADD USER regress_qh_creator;
ALTER GROUP regress_qh_admin DROP USER regress_qh_member;
ALTER ROLE regress_qh_admin NOLOGIN;
ALTER ROLE regress_qh_admin SET work_mem = '1MB';
ALTER ROLE regress_qh_admin RENAME TO regress_qh_gone;
DROP ROLE regress_qh_admin;
DROP ROLE IF EXISTS regress_qh_member, regress_qh_admin;
SET quorlen_host.security_admin_role = 'regress_qh_creator';
ALTER ROLE regress_qh_creator SET quorlen_host.security_admin_role = 'regress_qh_creator';
SET ROLE regress_qh_admin;
SELECT current_user, quorlen_host_is_security_admin();
-- through a role that is a member of the administrator role
GRANT regress_qh_member TO regress_qh_creator;
SET ROLE regress_qh_admin;
SELECT set_config('role', 'regress_qh_admin', false) IS NOT NULL AS role_set;
SELECT current_user, quorlen_host_is_security_admin();
RESET ROLE;
-- other roles stay the creator's to manage
CREATE ROLE regress_qh_other IN ROLE regress_qh_member;
ALTER ROLE regress_qh_other RENAME TO regress_qh_other2;
DROP ROLE regress_qh_other2;
RESET SESSION AUTHORIZATION;

-- a superuser may do all of it
GRANT regress_qh_admin TO regress_qh_creator;
REVOKE regress_qh_admin FROM regress_qh_creator;
ALTER ROLE regress_qh_admin SET work_mem = '1MB';
ALTER ROLE regress_qh_admin RESET work_mem;

RESET quorlen_host.security_admin_role;
DROP ROLE regress_qh_member;
DROP ROLE regress_qh_creator;
DROP ROLE regress_qh_admin;
DROP EXTENSION quorlen_host;
