-- Chinese text in a UTF8 database
SELECT getdatabaseencoding();

SELECT extractvalue('<书><名>红楼梦</名><作者 朝代="清">曹雪芹</作者></书>', '/书/名') AS title,
       extractvalue('<书><名>红楼梦</名><作者 朝代="清">曹雪芹</作者></书>', '作者/@朝代') AS era,
       existsnode('<书><名>红楼梦</名></书>', '/*[名="红楼梦"]') AS found;

SELECT deletexml('<书><名>红楼梦</名><页>一</页></书>', '/书/页') AS deleted,
       updatexml('<书><名>红楼梦</名></书>', '/书/名', '西游记') AS updated,
       updatexml('<书><名>红楼梦</名></书>', '/书/名', '<题>水浒传</题>') AS replaced,
       insertchildxml('<书><名/></书>', '/书/名', '@语言', '中文') AS attribute,
       appendchildxml('<书/>', '/书', '<章>第一回</章>') AS appended;

-- a declared encoding does not change how the UTF-8 copy is read
SELECT extractvalue('<?xml version="1.0" encoding="GBK"?><a>中文</a>', '/a') AS declared_gbk;

-- namespaces and values with Chinese names
SELECT extractvalue('<r xmlns:甲="urn:jia"><甲:项>值</甲:项></r>', '/r/乙:项', ARRAY[['乙', 'urn:jia']]);

SELECT wm_concat(v ORDER BY o) FROM (VALUES (1, '甲'), (2, NULL), (3, '乙丙')) AS t(o, v);
SELECT varchar_larger('甲', '乙'), varchar_smaller('甲', '乙');
