--
-- The eleven settings: names, defaults, ranges, who may change them, and
-- the reserved prefixes.  vaultline is loaded from shared_preload_libraries.
--
SELECT name, setting, vartype, min_val, max_val, context, short_desc
  FROM pg_settings
 WHERE name ~ '^(vaultline|user_level_encrypt)\.'
 ORDER BY name;

-- values outside the ranges, and not booleans, are refused (and nothing is
-- written to the configuration)
ALTER SYSTEM SET user_level_encrypt.maxusernum = 9;
ALTER SYSTEM SET user_level_encrypt.maxusernum = 129;
ALTER SYSTEM SET user_level_encrypt.maxrelnum = 29;
ALTER SYSTEM SET user_level_encrypt.maxrelnum = 16385;
ALTER SYSTEM SET vaultline.device_port = 0;
ALTER SYSTEM SET vaultline.device_port = 65536;
ALTER SYSTEM SET vaultline.device_key_index_start = -1;
ALTER SYSTEM SET vaultline.device_key_index_start = 8193;
ALTER SYSTEM SET vaultline.device_key_index_end = -1;
ALTER SYSTEM SET vaultline.device_key_index_end = 8193;
ALTER SYSTEM SET user_level_encrypt.encryptall = 'sometimes';
ALTER SYSTEM SET vaultline.wallet_default_status = 2;

-- nobody changes the key-access password file
ALTER SYSTEM SET vaultline.device_keyaccesspwd_file = 'other.cipher';
SET vaultline.device_keyaccesspwd_file = 'other.cipher';

-- the others change only with the configuration file
SET vaultline.device_port = 2000;
SET vaultline.encrypt_user_tablespace = on;
SET user_level_encrypt.maxrelnum = 100;

-- both prefixes are reserved: no made-up names below them
SET vaultline.no_such_setting = 1;
SET user_level_encrypt.no_such_setting = 1;
SELECT set_config('vaultline.device', 'x', false);
-- other prefixes stay free
SET vaultline_other.anything = 1;
SHOW vaultline_other.anything;
