-- Lists every GBK code that PostgreSQL's own GBK conversion gives a
-- character, with the character's Unicode code point, as "code<TAB>cp".
-- Run in a UTF8 database: psql -X -q -At -F "<TAB>" -f gbk_map.sql
CREATE FUNCTION pg_temp.gbk_map() RETURNS TABLE (code int, cp int)
LANGUAGE plpgsql AS $$
DECLARE
  i int;
  lead int;
  trail int;
  ch text;
  b bytea;
BEGIN
  -- one-byte codes are ASCII
  FOR i IN 0..127 LOOP
    code := i;
    cp := i;
    RETURN NEXT;
  END LOOP;
  -- two-byte codes, GBK to UTF8
  FOR lead IN 129..254 LOOP
    FOR trail IN 64..254 LOOP
      CONTINUE WHEN trail = 127;
      BEGIN
        ch := convert_from(decode(lpad(to_hex(lead * 256 + trail), 4, '0'), 'hex'), 'GBK');
      EXCEPTION WHEN OTHERS THEN
        CONTINUE;
      END;
      code := lead * 256 + trail;
      cp := ascii(ch);
      RETURN NEXT;
    END LOOP;
  END LOOP;
  -- characters that UTF8 to GBK turns into one byte above ASCII (the euro
  -- sign in PostgreSQL's map): the byte value is their code
  FOR i IN 128..65535 LOOP
    CONTINUE WHEN i BETWEEN 55296 AND 57343;
    BEGIN
      b := convert_to(chr(i), 'GBK');
    EXCEPTION WHEN OTHERS THEN
      CONTINUE;
    END;
    IF length(b) = 1 THEN
      code := get_byte(b, 0);
      cp := i;
      RETURN NEXT;
    END IF;
  END LOOP;
END $$;
SELECT code, cp FROM pg_temp.gbk_map() ORDER BY code;
