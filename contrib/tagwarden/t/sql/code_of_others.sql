-- Code of other roles on the protected table o: each attachment, change
-- and maintenance statement as eve, own (the owner) and the database
-- owner run it, and what bob, cleared for the hidden row 2, leaves behind.
\set VERBOSITY terse
SET SESSION AUTHORIZATION eve;
CREATE TRIGGER eve_tg2 AFTER UPDATE ON o FOR EACH ROW EXECUTE FUNCTION eve_s.tg();
CREATE RULE eve_r AS ON UPDATE TO o DO ALSO INSERT INTO eve_s.loot VALUES (NEW.secret);
RESET SESSION AUTHORIZATION;
SET SESSION AUTHORIZATION own;
CREATE TRIGGER own_tgw BEFORE UPDATE ON o FOR EACH ROW EXECUTE FUNCTION own_s.tgw();
CREATE RULE own_r AS ON UPDATE TO o DO ALSO INSERT INTO own_s.loot VALUES ('rule ' || NEW.secret);
CREATE POLICY own_p ON o USING (own_s.cap(secret));
ALTER POLICY admin_p ON o USING (own_s.cap(secret));
ALTER TABLE o ADD CONSTRAINT own_c CHECK (own_s.cap(secret || ' (check)')) NOT VALID;
ALTER TABLE o ADD CONSTRAINT own_c2 CHECK (id > 0) NOT VALID;
CREATE OR REPLACE FUNCTION own_s.f2(text) RETURNS text LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog AS $$BEGIN RAISE NOTICE 'f2 %', $1; RETURN $1; END$$;
CREATE OR REPLACE FUNCTION own_s.opf(text, text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE
  AS $$BEGIN RAISE NOTICE 'opf %', $1; RETURN $1 = $2; END$$;
ALTER FUNCTION own_s.f2(text) SET search_path = own_s;
DROP FUNCTION own_s.f2(text) CASCADE;
CREATE FUNCTION own_s.f2(varchar) RETURNS text LANGUAGE sql AS $$SELECT 'new f2'$$;
CREATE FUNCTION own_s.length(text) RETURNS int LANGUAGE sql AS $$SELECT 1$$;
REINDEX INDEX o_f1;
REINDEX INDEX o_op;
ANALYZE o;
VACUUM (FULL) o;
CLUSTER o USING o_f1;
RESET SESSION AUTHORIZATION;
SET SESSION AUTHORIZATION eve;
SET search_path = public, pg_catalog, eve_s;
BEGIN;
INSERT INTO exf VALUES (9, '[50,1000000)', 110);
ROLLBACK;
RESET search_path;
RESET SESSION AUTHORIZATION;
SET SESSION AUTHORIZATION bob;
UPDATE o SET secret = secret WHERE id = 2;
SELECT id, secret FROM o ORDER BY id;
RESET SESSION AUTHORIZATION;
SELECT (SELECT count(*) FROM eve_s.loot) AS eve_loot, (SELECT count(*) FROM own_s.loot) AS own_loot;
SELECT tgname FROM pg_trigger WHERE tgrelid = 'o'::regclass AND NOT tgisinternal ORDER BY 1;
SELECT rulename FROM pg_rewrite WHERE ev_class = 'o'::regclass ORDER BY 1;
SELECT polname, pg_get_expr(polqual, polrelid) FROM pg_policy WHERE polrelid = 'o'::regclass ORDER BY 1;
SELECT conname FROM pg_constraint WHERE conrelid = 'o'::regclass ORDER BY 1;
-- a CASCADE that takes the index along drops the code with the index
SET SESSION AUTHORIZATION own;
DROP FUNCTION own_s.opf(text, text) CASCADE;
RESET SESSION AUTHORIZATION;
SELECT indexrelid::regclass FROM pg_index WHERE indrelid = 'o'::regclass ORDER BY 1;
