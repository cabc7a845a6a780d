-- The security administrator is the role named in a superuser-only setting.
CREATE EXTENSION quorlen_host;
SELECT quorlen_host_preloaded();
SHOW quorlen_host.security_admin_role;

CREATE ROLE regress_qh_secadmin;
CREATE ROLE regress_qh_plain;
GRANT regress_qh_secadmin TO regress_qh_plain;

-- nobody is the security administrator while the setting is empty
SELECT quorlen_host_is_security_admin();
SET ROLE regress_qh_secadmin;
SELECT quorlen_host_is_security_admin();
RESET ROLE;

SET quorlen_host.security_admin_role = 'regress_qh_secadmin';
-- only that role itself: not a superuser, not a member of the role
SELECT quorlen_host_is_security_admin();
SET ROLE regress_qh_secadmin;
SELECT quorlen_host_is_security_admin();
RESET ROLE;
SET ROLE regress_qh_plain;
SELECT quorlen_host_is_security_admin();
RESET ROLE;

-- no one but a superuser may change the setting, the administrator included
SET ROLE regress_qh_plain;
SET quorlen_host.security_admin_role = 'regress_qh_plain';
RESET ROLE;
SET ROLE regress_qh_secadmin;
SET quorlen_host.security_admin_role = '';
SHOW quorlen_host.security_admin_role;
RESET ROLE;

-- a name that names no role means no administrator
SET quorlen_host.security_admin_role = 'regress_qh_missing';
SET ROLE regress_qh_secadmin;
SELECT quorlen_host_is_security_admin();
RESET ROLE;

-- the prefix belongs to the layer
SET quorlen_host.no_such_setting = 'x';

RESET quorlen_host.security_admin_role;
DROP ROLE regress_qh_plain;
DROP ROLE regress_qh_secadmin;
DROP EXTENSION quorlen_host;
