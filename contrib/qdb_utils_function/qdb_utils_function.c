/*
 * qdb_utils_function.c
 *	  Compatibility SQL functions: XML editing by XPath, the comma-joining
 *	  string aggregate, the national-language sort key and small scalar
 *	  functions.  The module entry points are in qdb_utils_pivot.c.
 *
 * XML functions take the document as text in the database encoding, work
 * on a UTF-8 copy parsed by libxml2, and return the document serialised
 * again from its root element.  Every libxml2 object a call makes is kept
 * in one XmlCall record, so the error path frees exactly what was made.
 * libxml2's error handler and entity loader are the server's own: each
 * call brackets its libxml2 work with pg_xml_init/pg_xml_done, which
 * install them and put the previous ones back, and the server's loader
 * answers every external entity or DTD request with an empty input.
 */
#include "postgres.h"

#include <ctype.h>
#include <math.h>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "catalog/pg_conversion.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_type.h"
#include "common/shortest_dec.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/varlena.h"
#include "utils/xml.h"

#include "quorlen_host.h"
#include "nls_sort_weights.h"
#include "qdb_utils_function.h"

PG_MODULE_MAGIC;

/* ----------------------------------------------------------------
 * Scalar functions and the string aggregate
 * ----------------------------------------------------------------
 */

PG_FUNCTION_INFO_V1(varchar_larger);
PG_FUNCTION_INFO_V1(varchar_smaller);
PG_FUNCTION_INFO_V1(get_build_version);
PG_FUNCTION_INFO_V1(ora_lnnvl);
PG_FUNCTION_INFO_V1(qdb_wm_concat_transfn);
PG_FUNCTION_INFO_V1(qdb_listagg_finalfn);

#define QDB_BUILD_VERSION "07f9f5a902"

/* The larger of two varchars; the second one unless the first compares above. */
Datum
varchar_larger(PG_FUNCTION_ARGS)
{
	text	   *a = PG_GETARG_TEXT_PP(0);
	text	   *b = PG_GETARG_TEXT_PP(1);
	int			cmp;

	cmp = varstr_cmp(VARDATA_ANY(a), VARSIZE_ANY_EXHDR(a),
					 VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b),
					 PG_GET_COLLATION());
	PG_RETURN_TEXT_P(cmp > 0 ? a : b);
}

/* The smaller of two varchars; the second one unless the first compares below. */
Datum
varchar_smaller(PG_FUNCTION_ARGS)
{
	text	   *a = PG_GETARG_TEXT_PP(0);
	text	   *b = PG_GETARG_TEXT_PP(1);
	int			cmp;

	cmp = varstr_cmp(VARDATA_ANY(a), VARSIZE_ANY_EXHDR(a),
					 VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b),
					 PG_GET_COLLATION());
	PG_RETURN_TEXT_P(cmp < 0 ? a : b);
}

Datum
get_build_version(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(QDB_BUILD_VERSION));
}

/* True when the argument is NULL or false. */
Datum
ora_lnnvl(PG_FUNCTION_ARGS)
{
	PG_RETURN_BOOL(PG_ARGISNULL(0) || !PG_GETARG_BOOL(0));
}

/*
 * The aggregate state is a StringInfo in the aggregate's memory context.
 * Its cursor stays 0: string_agg_finalfn returns the buffer from there.
 */
static StringInfo
makeStringAggState(FunctionCallInfo fcinfo)
{
	MemoryContext aggcontext;
	MemoryContext oldcontext;
	StringInfo	state;

	if (!AggCheckCallContext(fcinfo, &aggcontext))
		elog(ERROR, "listagg_transfn called in non-aggregate context");

	oldcontext = MemoryContextSwitchTo(aggcontext);
	state = makeStringInfo();
	MemoryContextSwitchTo(oldcontext);
	return state;
}

/* Adds bytes to the state (made on first use) as one more element. */
static StringInfo
string_agg_append(FunctionCallInfo fcinfo, StringInfo state, const char *data, int len)
{
	if (state == NULL)
		state = makeStringAggState(fcinfo);
	else
		appendStringInfoChar(state, ',');
	appendBinaryStringInfo(state, data, len);
	return state;
}

/* Joins the non-NULL values of a group with ",". */
Datum
qdb_wm_concat_transfn(PG_FUNCTION_ARGS)
{
	StringInfo	state = PG_ARGISNULL(0) ? NULL : (StringInfo) PG_GETARG_POINTER(0);
	text	   *value;

	if (PG_ARGISNULL(1))
	{
		if (state == NULL)
			PG_RETURN_NULL();
		PG_RETURN_POINTER(state);
	}

	value = PG_GETARG_TEXT_PP(1);
	state = string_agg_append(fcinfo, state, VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value));
	PG_RETURN_POINTER(state);
}

Datum
qdb_listagg_finalfn(PG_FUNCTION_ARGS)
{
	return string_agg_finalfn(fcinfo);
}

/* ----------------------------------------------------------------
 * National-language sort key
 * ----------------------------------------------------------------
 */

PG_FUNCTION_INFO_V1(nls_sort);

/* Cuts leading and trailing white space of a C string in place. */
static char *
trim_whitespace(char *s)
{
	char	   *end;

	while (isspace((unsigned char) *s))
		s++;
	end = s + strlen(s);
	while (end > s && isspace((unsigned char) end[-1]))
		end--;
	*end = '\0';
	return s;
}

/*
 * The weight column (1 pinyin, 2 stroke, 3 radical) that a parameter of
 * the form "nls_sort = name" selects, or 0 when it is not valid.  The
 * text is changed in place.
 */
static int
parse_nls_sort_param(char *param)
{
	static const char *const names[] = {
		"schinese_pinyin_m", "schinese_stroke_m", "schinese_radical_m"
	};
	char	   *eq;
	char	   *key;
	char	   *value;
	int			i;

	param = trim_whitespace(param);
	eq = strchr(param, '=');
	if (eq == NULL || eq[1] == '\0')
		return 0;
	*eq = '\0';
	key = trim_whitespace(param);
	value = trim_whitespace(eq + 1);
	if (pg_strcasecmp(key, "nls_sort") != 0)
		return 0;
	for (i = 0; i < lengthof(names); i++)
		if (pg_strcasecmp(value, names[i]) == 0)
			return i + 1;
	return 0;
}

/*
 * Databases whose characters convert to GBK one by one.  Stock
 * PostgreSQL has no GBK server encoding; a host that has one accepts it.
 */
static void
check_server_encoding(void)
{
	int			enc = GetDatabaseEncoding();

	if (enc != PG_SQL_ASCII && enc != PG_UTF8 && enc != PG_GBK)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("%s encoding is not supported in nlssort",
						GetDatabaseEncodingName())));
}

/*
 * nls_sort(text, parameter): two bytes per character, the selected weight
 * of its GBK code, high byte first, so that byte order is the collation.
 */
Datum
nls_sort(PG_FUNCTION_ARGS)
{
	text	   *t = PG_GETARG_TEXT_PP(0);
	char	   *param = text_to_cstring(PG_GETARG_TEXT_PP(1));
	int			column = parse_nls_sort_param(param);
	int			enc;
	FmgrInfo   *conversion = NULL;
	const char *p;
	const char *end;
	int			nchars;
	bytea	   *key;
	unsigned char *out;

	if (column == 0)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("invalid NLS parameter string in nlssort")));
	check_server_encoding();

	enc = GetDatabaseEncoding();
	if (enc != PG_SQL_ASCII && enc != PG_GBK)
	{
		/*
		 * The server's own conversion, not the default one the search path
		 * finds: a conversion made in another schema must not change a key
		 * that indexes keep.
		 */
		Oid			proc = FindDefaultConversion(PG_CATALOG_NAMESPACE, enc, PG_GBK);

		if (!OidIsValid(proc))
			ereport(ERROR,
					(errcode(ERRCODE_UNDEFINED_FUNCTION),
					 errmsg("default conversion function for encoding \"%s\" to \"%s\" does not exist",
							pg_encoding_to_char(enc), pg_encoding_to_char(PG_GBK))));
		conversion = palloc(sizeof(FmgrInfo));
		fmgr_info(proc, conversion);
	}
	p = VARDATA_ANY(t);
	end = p + VARSIZE_ANY_EXHDR(t);
	nchars = pg_mbstrlen_with_len(p, end - p);
	key = palloc(VARHDRSZ + 2 * nchars);
	SET_VARSIZE(key, VARHDRSZ + 2 * nchars);
	out = (unsigned char *) VARDATA(key);

	while (p < end)
	{
		int			len = Min(pg_mblen(p), (int) (end - p));
		unsigned char converted[MAX_CONVERSION_GROWTH * MAX_MULTIBYTE_CHAR_LEN + 1];
		const unsigned char *gbk = (const unsigned char *) p;
		int			gbklen = len;
		unsigned int code;
		uint16		weight;

		if (conversion != NULL)
		{
			FunctionCall6(conversion, Int32GetDatum(enc), Int32GetDatum(PG_GBK),
						  CStringGetDatum(p), CStringGetDatum((char *) converted),
						  Int32GetDatum(len), BoolGetDatum(false));
			gbk = converted;
			gbklen = strlen((char *) converted);
		}
		/* a character that converts to one byte (the euro sign) is that byte */
		if (len == 1 || gbklen < 2)
			code = gbk[0];
		else
			code = gbk[0] * 256 + gbk[1];
		weight = nls_sort_weights[code][column - 1];
		*out++ = weight >> 8;
		*out++ = weight & 0xFF;
		p += len;
	}
	PG_RETURN_BYTEA_P(key);
}

/* ----------------------------------------------------------------
 * XML editing
 * ----------------------------------------------------------------
 */

PG_FUNCTION_INFO_V1(extractvalue);
PG_FUNCTION_INFO_V1(existsnode);
PG_FUNCTION_INFO_V1(deletexml);
PG_FUNCTION_INFO_V1(appendchildxml);
PG_FUNCTION_INFO_V1(updatexml);
PG_FUNCTION_INFO_V1(insertxmlbefore);
PG_FUNCTION_INFO_V1(insertxmlafter);
PG_FUNCTION_INFO_V1(insertchildxml);
PG_FUNCTION_INFO_V1(insertchildxmlbefore);
PG_FUNCTION_INFO_V1(insertchildxmlafter);

/*
 * Parser options.  No option substitutes entities or loads a DTD, and
 * NONET keeps libxml2 off the network whatever a document declares.
 * Editing that replaces or removes content drops blank text nodes, so
 * indentation-only text does not survive into the result.
 */
#define QDB_XML_OPTIONS			XML_PARSE_NONET
#define QDB_XML_OPTIONS_NOBLANKS (XML_PARSE_NOBLANKS | XML_PARSE_NODICT | XML_PARSE_NONET)
#define QDB_XML_OPTIONS_VALUE	(XML_PARSE_DTDATTR | XML_PARSE_NONET)

/*
 * What one XPath evaluation may do: at most QDB_XPATH_OP_LIMIT steps, as
 * libxml2 counts them (each operation and each node an axis visits), where
 * every QDB_XPATH_BYTES_PER_STEP bytes that libxml2 allocates meanwhile
 * (the string values, node sets and numbers the expression builds) count
 * as one step more, so that work on long strings is bounded as a walk over
 * many nodes is.  The evaluation also stops at its next step once a cancel
 * or a statement time-out is pending.  Once past the bound, requests of
 * QDB_XPATH_LARGE_REQUEST bytes or more fail, so that no single function
 * (a concat of many long strings) goes on building its result.
 */
#define QDB_XPATH_OP_LIMIT		20000000UL
#define QDB_XPATH_BYTES_PER_STEP 64
#define QDB_XPATH_LARGE_REQUEST (64 * 1024)

/*
 * What the copies of one edit may take in libxml2's memory, in kB.  Only
 * a superuser may raise it, as a role's setting for example: it bounds
 * what one call of any user takes outside the server's memory accounting.
 */
int			qdb_max_xml_edit_memory = 256 * 1024;

void
qdb_define_xml_settings(void)
{
	DefineCustomIntVariable("qdb_utils_function.max_xml_edit_memory",
							"Sets the most memory the copies of one XML edit may take.",
							"An edit whose copies would take more is refused before any copy is made.",
							&qdb_max_xml_edit_memory,
							256 * 1024, 1024, MAX_KILOBYTES,
							PGC_SUSET, GUC_UNIT_KB,
							NULL, NULL, NULL);
	MarkGUCPrefixReserved("qdb_utils_function");
}

/* Insertion modes of xinsert_internal. */
typedef enum XmlInsertMode
{
	XML_INSERT_AFTER = 0,
	XML_INSERT_BEFORE = 1,
	XML_INSERT_CHILD = 2,
	XML_INSERT_AFTER_CHILD = 3,
	XML_INSERT_BEFORE_CHILD = 4
} XmlInsertMode;

typedef struct XmlNamespaces
{
	int			count;
	char	  **names;			/* UTF-8; NULL for an SQL NULL */
	char	  **uris;
} XmlNamespaces;

/* Everything one call made with libxml2, freed together. */
typedef struct XmlCall
{
	PgXmlErrorContext *errcxt;
	xmlParserCtxtPtr ctxt[2];
	xmlDocPtr	doc[2];			/* [0] the document, [1] the value */
	xmlXPathContextPtr xpathctx;
	xmlXPathCompExprPtr xpathcomp;
	xmlXPathObjectPtr xpathobj;
	xmlBufferPtr buf;

	/*
	 * Nodes unlinked from the document.  They are freed only after the
	 * XPath result, whose node set may still point into them.
	 */
	xmlNodePtr *dropped;
	int			ndropped;
	int			maxdropped;

	char	   *result;			/* UTF-8 result, NULL for none */
} XmlCall;

/* _private mark of a node this call unlinked from the document */
static char dropped_mark;

static void xpath_watch_end(void);

static void
xmlcall_free(XmlCall *c)
{
	int			i;

	xpath_watch_end();

	if (c->xpathobj)
		xmlXPathFreeObject(c->xpathobj);
	c->xpathobj = NULL;
	for (i = 0; i < c->ndropped; i++)
		xmlFreeNode(c->dropped[i]);
	c->ndropped = 0;
	if (c->xpathcomp)
		xmlXPathFreeCompExpr(c->xpathcomp);
	c->xpathcomp = NULL;
	if (c->xpathctx)
		xmlXPathFreeContext(c->xpathctx);
	c->xpathctx = NULL;
	if (c->buf)
		xmlBufferFree(c->buf);
	c->buf = NULL;
	for (i = 0; i < 2; i++)
	{
		if (c->doc[i])
			xmlFreeDoc(c->doc[i]);
		c->doc[i] = NULL;
		if (c->ctxt[i])
			xmlFreeParserCtxt(c->ctxt[i]);
		c->ctxt[i] = NULL;
	}
}

/* Copy of a text value in UTF-8, NUL-terminated. */
static char *
text_to_utf8(text *t)
{
	int			len = VARSIZE_ANY_EXHDR(t);
	char	   *src = VARDATA_ANY(t);
	char	   *conv = pg_server_to_any(src, len, PG_UTF8);

	return conv == src ? pnstrdup(src, len) : conv;
}

/* A text value in the database encoding from UTF-8. */
static text *
utf8_to_text(const char *s)
{
	int			len = strlen(s);
	char	   *conv = pg_any_to_server(s, len, PG_UTF8);

	return conv == s ? cstring_to_text_with_len(s, len) : cstring_to_text(conv);
}

static char *
required_utf8(text *t, const char *empty_message)
{
	if (VARSIZE_ANY_EXHDR(t) == 0)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("%s", empty_message)));
	return text_to_utf8(t);
}

static void
parse_namespaces(ArrayType *arr, XmlNamespaces *ns)
{
	Datum	   *elems;
	bool	   *nulls;
	int			nelems;
	int			i;

	ns->count = 0;
	ns->names = ns->uris = NULL;
	if (ARR_NDIM(arr) == 0)
		return;
	if (ARR_NDIM(arr) != 2 || ARR_DIMS(arr)[1] != 2 || ARR_ELEMTYPE(arr) != TEXTOID)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("invalid array for XML namespace mapping"),
				 errdetail("The array must be two-dimensional with length of the second axis equal to 2.")));

	deconstruct_array(arr, TEXTOID, -1, false, TYPALIGN_INT, &elems, &nulls, &nelems);
	ns->count = nelems / 2;
	ns->names = palloc(sizeof(char *) * Max(ns->count, 1));
	ns->uris = palloc(sizeof(char *) * Max(ns->count, 1));
	for (i = 0; i < ns->count; i++)
	{
		ns->names[i] = nulls[i * 2] ? NULL : text_to_utf8(DatumGetTextPP(elems[i * 2]));
		ns->uris[i] = nulls[i * 2 + 1] ? NULL : text_to_utf8(DatumGetTextPP(elems[i * 2 + 1]));
	}
}

/*
 * Entities.  A document that declares an entity, or refers to one that
 * is not predefined, is refused while it is parsed: entities are never
 * substituted here, so their references would reach the result as
 * "&name;" without the declaration that gives them a meaning, and a
 * string value taken through many references of one large entity grows
 * without bound outside any memory context.  The handlers stop the
 * parser at the first such declaration or reference; the reader sees the
 * stop in the context's error number.
 */
static void
refuse_entity_decl(void *ctx, const xmlChar *name, int type, const xmlChar *publicId,
				   const xmlChar *systemId, xmlChar *content)
{
	xmlStopParser((xmlParserCtxtPtr) ctx);
}

static void
refuse_unparsed_entity_decl(void *ctx, const xmlChar *name, const xmlChar *publicId,
							const xmlChar *systemId, const xmlChar *notationName)
{
	xmlStopParser((xmlParserCtxtPtr) ctx);
}

static void
refuse_reference(void *ctx, const xmlChar *name)
{
	xmlStopParser((xmlParserCtxtPtr) ctx);
}

static xmlParserCtxtPtr
new_guarded_parser(void)
{
	xmlParserCtxtPtr ctxt = xmlNewParserCtxt();

	if (ctxt != NULL)
	{
		ctxt->sax->entityDecl = refuse_entity_decl;
		ctxt->sax->unparsedEntityDecl = refuse_unparsed_entity_decl;
		ctxt->sax->reference = refuse_reference;
	}
	return ctxt;
}

static bool
parser_refused_entity(xmlParserCtxtPtr ctxt)
{
	return ctxt->errNo == XML_ERR_USER_STOP;
}

static void
raise_entity_refused(void)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_XML_DOCUMENT),
			 errmsg("could not parse XML document"),
			 errdetail("Entity declarations and references to declared entities are not supported.")));
}

/* Parses a UTF-8 text into c->doc[slot] with a parser context of its own. */
static xmlDocPtr
parse_into(XmlCall *c, int slot, const char *utf8, int options)
{
	c->ctxt[slot] = new_guarded_parser();
	if (c->ctxt[slot] == NULL || pg_xml_error_occurred(c->errcxt))
		xml_ereport(c->errcxt, ERROR, ERRCODE_OUT_OF_MEMORY,
					"could not allocate parser context");

	c->doc[slot] = xmlCtxtReadMemory(c->ctxt[slot], utf8, strlen(utf8),
									 NULL, "UTF-8", options);
	if (parser_refused_entity(c->ctxt[slot]))
		raise_entity_refused();
	if (c->doc[slot] == NULL || pg_xml_error_occurred(c->errcxt))
		xml_ereport(c->errcxt, ERROR, ERRCODE_INVALID_XML_DOCUMENT,
					"could not parse XML document");
	CHECK_FOR_INTERRUPTS();
	return c->doc[slot];
}

/*
 * libxml2's allocator while an XPath expression is evaluated: each request
 * is charged to the evaluation's step count, and a pending cancel or
 * time-out uses up the steps left, so libxml2 stops at its next step.
 * Nothing here raises an error: the evaluation ends inside libxml2 and the
 * caller reports why.  The requests go to the allocator that was in place,
 * so memory may be freed by either.
 */
static xmlXPathContextPtr xpath_running = NULL;
static bool xpath_interrupted = false;
static xmlFreeFunc saved_free;
static xmlMallocFunc saved_malloc;
static xmlMallocFunc saved_malloc_atomic;
static xmlReallocFunc saved_realloc;
static xmlStrdupFunc saved_strdup;

static bool
xpath_charge(size_t size)
{
	xmlXPathContextPtr ctx = xpath_running;

	if (QueryCancelPending || ProcDiePending)
		xpath_interrupted = true;
	if (xpath_interrupted || ctx->opCount >= ctx->opLimit)
		ctx->opCount = ctx->opLimit;
	else if (ctx->opLimit - ctx->opCount > size / QDB_XPATH_BYTES_PER_STEP)
		ctx->opCount += size / QDB_XPATH_BYTES_PER_STEP;
	else
		ctx->opCount = ctx->opLimit;
	return ctx->opCount < ctx->opLimit || size < QDB_XPATH_LARGE_REQUEST;
}

static void *
xpath_malloc(size_t size)
{
	return xpath_charge(size) ? saved_malloc(size) : NULL;
}

static void *
xpath_malloc_atomic(size_t size)
{
	return xpath_charge(size) ? saved_malloc_atomic(size) : NULL;
}

static void *
xpath_realloc(void *ptr, size_t size)
{
	return xpath_charge(size) ? saved_realloc(ptr, size) : NULL;
}

static char *
xpath_strdup(const char *str)
{
	return xpath_charge(strlen(str) + 1) ? saved_strdup(str) : NULL;
}

static void
xpath_watch_begin(xmlXPathContextPtr ctx)
{
	xmlGcMemGet(&saved_free, &saved_malloc, &saved_malloc_atomic, &saved_realloc,
				&saved_strdup);
	xpath_running = ctx;
	xpath_interrupted = false;
	xmlGcMemSetup(saved_free, xpath_malloc, xpath_malloc_atomic, xpath_realloc,
				  xpath_strdup);
}

/* Puts the allocator back; harmless when no evaluation is watched. */
static void
xpath_watch_end(void)
{
	if (xpath_running == NULL)
		return;
	xmlGcMemSetup(saved_free, saved_malloc, saved_malloc_atomic, saved_realloc,
				  saved_strdup);
	xpath_running = NULL;
}

/*
 * Evaluates an XPath expression on c->doc[0], relative to its root element,
 * with the given namespace prefixes.  The result is left in c->xpathobj.
 */
static void
evaluate_xpath(XmlCall *c, const char *xpath, const XmlNamespaces *ns,
			   const char *eval_message)
{
	xmlNodePtr	root;
	int			i;

	c->xpathctx = xmlXPathNewContext(c->doc[0]);
	if (c->xpathctx == NULL || pg_xml_error_occurred(c->errcxt))
		xml_ereport(c->errcxt, ERROR, ERRCODE_OUT_OF_MEMORY,
					"could not allocate XPath context");

	root = xmlDocGetRootElement(c->doc[0]);
	if (root == NULL)
		xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR,
					"could not find root XML element");
	c->xpathctx->node = root;

	for (i = 0; i < ns->count; i++)
	{
		if (ns->names[i] == NULL || ns->uris[i] == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
					 errmsg("neither namespace name nor URI may be null")));
		if (xmlXPathRegisterNs(c->xpathctx, (xmlChar *) ns->names[i],
							   (xmlChar *) ns->uris[i]) != 0)
			xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR,
						psprintf("could not register XML namespace with name \"%s\" and URI \"%s\"",
								 ns->names[i], ns->uris[i]));
	}

	c->xpathcomp = xmlXPathCtxtCompile(c->xpathctx, (xmlChar *) xpath);
	if (c->xpathcomp == NULL || pg_xml_error_occurred(c->errcxt))
		xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR,
					"invalid XPath expression");
	CHECK_FOR_INTERRUPTS();

	c->xpathctx->opLimit = QDB_XPATH_OP_LIMIT;
	c->xpathctx->opCount = 0;
	xpath_watch_begin(c->xpathctx);
	c->xpathobj = xmlXPathCompiledEval(c->xpathcomp, c->xpathctx);
	xpath_watch_end();
	CHECK_FOR_INTERRUPTS();
	/* a pending cancel that the server did not act on still ends the call */
	if (xpath_interrupted)
		ereport(ERROR,
				(errcode(ERRCODE_QUERY_CANCELED),
				 errmsg("canceling XPath evaluation")));
	if (c->xpathctx->opCount >= QDB_XPATH_OP_LIMIT)
		xml_ereport(c->errcxt, ERROR, ERRCODE_PROGRAM_LIMIT_EXCEEDED,
					"XPath expression exceeds the evaluation limit");
	if (c->xpathobj == NULL || pg_xml_error_occurred(c->errcxt))
		xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR, eval_message);
}

/* The selected node set, or NULL when the result is not a node set. */
static xmlNodeSetPtr
selected_nodes(XmlCall *c)
{
	if (c->xpathobj->type != XPATH_NODESET)
		return NULL;
	return c->xpathobj->nodesetval;
}

/*
 * True when the node still hangs in the document tree: none of its
 * ancestors was unlinked by this call, and the chain of parents reaches the
 * document node through elements only.  Namespace nodes of an XPath
 * result are copies with another layout and never count.
 */
static bool
node_in_document(xmlNodePtr node)
{
	if (node->type == XML_NAMESPACE_DECL)
		return false;
	for (; node != NULL; node = node->parent)
	{
		if (node->_private == &dropped_mark)
			return false;
		if (node->type == XML_DOCUMENT_NODE)
			return true;
		if (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE &&
			node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE &&
			node->type != XML_COMMENT_NODE && node->type != XML_PI_NODE &&
			node->type != XML_ENTITY_REF_NODE)
			return false;
	}
	return false;
}

/* Records a node that is already unlinked; it is freed with the call. */
static void
keep_dropped(XmlCall *c, xmlNodePtr node)
{
	if (c->ndropped == c->maxdropped)
	{
		c->maxdropped = c->maxdropped ? c->maxdropped * 2 : 16;
		c->dropped = c->dropped
			? repalloc(c->dropped, sizeof(xmlNodePtr) * c->maxdropped)
			: palloc(sizeof(xmlNodePtr) * c->maxdropped);
	}
	node->_private = &dropped_mark;
	c->dropped[c->ndropped++] = node;
}

static void
drop_node(XmlCall *c, xmlNodePtr node)
{
	xmlUnlinkNode(node);
	keep_dropped(c, node);
}

/* Unlinks every child of an element or attribute. */
static void
drop_children(XmlCall *c, xmlNodePtr node)
{
	while (node->children != NULL)
		drop_node(c, node->children);
}

static xmlNodePtr
copy_into_document(XmlCall *c, xmlNodePtr node)
{
	xmlNodePtr	copy = xmlDocCopyNode(node, c->doc[0], 1);

	if (copy == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("could not copy node")));
	return copy;
}

/* Puts a freshly copied node into the tree, or frees it and fails. */
static void
link_copy(xmlNodePtr linked, xmlNodePtr copy)
{
	if (linked == NULL)
	{
		xmlFreeNode(copy);
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("could not copy node")));
	}
}

/* A comment or processing instruction before or after the root element. */
static bool
outside_root_element(XmlCall *c, xmlNodePtr node)
{
	return node->parent != NULL && node->parent->type == XML_DOCUMENT_NODE &&
		node != xmlDocGetRootElement(c->doc[0]);
}

/*
 * The length of a node as libxml2 writes it (escaped, and at the given
 * level when formatted), counted by an output that keeps nothing.  Once
 * the count passes stop the output fails and the dump writes no more.
 */
typedef struct XmlWriteCount
{
	uint64		bytes;
	uint64		stop;
} XmlWriteCount;

static int
count_written(void *context, const char *buffer, int len)
{
	XmlWriteCount *count = (XmlWriteCount *) context;

	count->bytes += len;
	return count->bytes > count->stop ? -1 : len;
}

static uint64
written_length(XmlCall *c, xmlNodePtr node, int level, bool format, uint64 stop)
{
	XmlWriteCount count = {0, stop};
	xmlOutputBufferPtr out = xmlOutputBufferCreateIO(count_written, NULL, &count, NULL);

	if (out == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	xmlNodeDumpOutput(out, c->doc[0], node, level, format ? 1 : 0, NULL);
	xmlOutputBufferClose(out);
	return count.bytes;
}

/*
 * The length of a text value written as the content of a node of the
 * given type: escaped in text (<, >, & and carriage return as references)
 * and more so in an attribute (also ", tab, line feed), as it is in a
 * comment or processing instruction.  An attribute is counted with a
 * blank, its name, "=" and quotes, the others with their own markup.
 */
static uint64
value_written_length(XmlCall *c, xmlElementType type, const char *name, const char *value)
{
	xmlNodePtr	node;
	uint64		len;

	switch (type)
	{
		case XML_ATTRIBUTE_NODE:
			node = (xmlNodePtr) xmlNewProp(NULL, (const xmlChar *) name, (const xmlChar *) value);
			break;
		case XML_COMMENT_NODE:
			node = xmlNewDocComment(c->doc[0], (const xmlChar *) value);
			break;
		case XML_PI_NODE:
			node = xmlNewDocPI(c->doc[0], (const xmlChar *) name, (const xmlChar *) value);
			break;
		case XML_CDATA_SECTION_NODE:
			node = xmlNewCDataBlock(c->doc[0], (const xmlChar *) value, strlen(value));
			break;
		default:
			node = xmlNewDocText(c->doc[0], (const xmlChar *) value);
			break;
	}
	if (node == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	len = written_length(c, node, 0, false, MaxAllocSize);
	if (type == XML_ATTRIBUTE_NODE)
		xmlFreeProp((xmlAttrPtr) node);
	else
		xmlFreeNode(node);
	return len;
}

/*
 * The size of an edited document, estimated before anything is copied.
 * libxml2 allocates outside the server's memory contexts, and a copy costs
 * many times its text in tree nodes, so an edit whose result could never
 * be returned as a value (MaxAllocSize) is refused before the copies are
 * made.  A copy of an element is counted as the text it is written as at
 * its place: libxml2 puts each child of an element on a line of its own,
 * indented two blanks a level up to XML_INDENT_LEVELS levels, unless the
 * element or one above it holds text, where children are written inline.
 */
#define XML_INDENT_LEVELS	30

typedef struct XmlSizeEstimate
{
	XmlCall    *c;
	xmlNodePtr	value;			/* the element copied, or NULL */
	uint64		fixed;			/* bytes of what is added when no element */
	uint64		document;		/* bytes of the document before the edit */
	uint64		total;
	uint64		copy_memory;	/* libxml2's memory for one copy of what is added */
	uint64		memory;			/* the same for all copies */
	/* bytes of one copy of the element, by level; the last slot inline */
	uint64		length[XML_INDENT_LEVELS + 2];
} XmlSizeEstimate;

/* _private marks of elements whose children libxml2 indents, or not */
static char indent_mark;
static char inline_mark;

static bool
children_indented(xmlNodePtr node)
{
	xmlNodePtr	child;
	bool		indented = true;

	if (node == NULL || node->type != XML_ELEMENT_NODE)
		return true;
	if (node->_private == &indent_mark || node->_private == &inline_mark)
		return node->_private == &indent_mark;
	for (child = node->children; child != NULL; child = child->next)
		if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE ||
			child->type == XML_ENTITY_REF_NODE)
		{
			indented = false;
			break;
		}
	if (indented)
		indented = children_indented(node->parent);
	node->_private = indented ? &indent_mark : &inline_mark;
	return indented;
}

/* Elements above the node (the root element is at level 0). */
static int
node_level(xmlNodePtr node)
{
	int			level = 0;

	for (node = node->parent; node != NULL && node->type == XML_ELEMENT_NODE; node = node->parent)
		level++;
	return level;
}

/*
 * What libxml2 allocates for a copy of the element: a node structure for
 * each element, text, comment and attribute below it and for each
 * namespace it declares, with their texts.
 */
static uint64
copy_memory(xmlNodePtr value)
{
	uint64		memory = 0;
	xmlNodePtr	node = value;

	while (node != NULL)
	{
		memory += sizeof(xmlNode);
		if (node->content != NULL)
			memory += strlen((const char *) node->content);
		if (node->type == XML_ELEMENT_NODE)
		{
			xmlAttrPtr	attr;
			xmlNsPtr	ns;
			xmlNodePtr	text;

			for (attr = node->properties; attr != NULL; attr = attr->next)
			{
				memory += sizeof(xmlAttr);
				for (text = attr->children; text != NULL; text = text->next)
					memory += sizeof(xmlNode) +
						(text->content ? strlen((const char *) text->content) : 0);
			}
			for (ns = node->nsDef; ns != NULL; ns = ns->next)
				memory += sizeof(xmlNs);
		}
		/* the next node of the subtree, depth first */
		if (node->type == XML_ELEMENT_NODE && node->children != NULL)
			node = node->children;
		else
		{
			while (node != value && node->next == NULL)
				node = node->parent;
			node = node == value ? NULL : node->next;
		}
	}
	return memory;
}

static void
size_estimate_init(XmlSizeEstimate *e, XmlCall *c, xmlNodePtr value, uint64 fixed,
				   uint64 document)
{
	memset(e, 0, sizeof(*e));
	e->c = c;
	e->value = value;
	e->fixed = fixed;
	e->document = document;
	e->total = document;
	e->copy_memory = value != NULL ? copy_memory(value) : sizeof(xmlNode) * 2 + fixed;
}

/* Counts one more copy, made a child of parent at the given level. */
static void
size_estimate_add(XmlSizeEstimate *e, xmlNodePtr parent, int level)
{
	XmlCall    *c = e->c;
	bool		indented;
	int			slot;
	uint64		len;

	e->memory += e->copy_memory;
	if (e->value == NULL)
	{
		e->total += e->fixed;
		return;
	}
	indented = children_indented(parent);
	level = Min(level, XML_INDENT_LEVELS);
	slot = indented ? level : XML_INDENT_LEVELS + 1;
	if (e->length[slot] == 0)
	{
		len = written_length(c, e->value, indented ? level : 0, indented, MaxAllocSize);
		e->length[slot] = len + (indented ? 1 + 2 * level : 0);
	}
	e->total += e->length[slot];
}

/* Refuses a result of that many bytes when no value can hold it. */
static void
raise_if_too_large(uint64 total)
{
	if (total > MaxAllocSize - VARHDRSZ)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("the edited XML document would exceed the maximum size of a value"),
				 errdetail("The result would take about %llu bytes; a value takes at most %d.",
						   (unsigned long long) total, (int) (MaxAllocSize - VARHDRSZ))));
}

static void
size_estimate_check(XmlSizeEstimate *e)
{
	raise_if_too_large(e->total);

	/*
	 * A result within that size can still be made of so many nodes that
	 * libxml2's copies take many gigabytes, and the text they add to the
	 * result is held more than once on its way out; together they may take
	 * at most what qdb_utils_function.max_xml_edit_memory allows.
	 */
	if (e->memory + (e->total - e->document) > (uint64) qdb_max_xml_edit_memory * 1024)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("the edited XML document would take too much memory"),
				 errdetail("Its copies and the text they add would take about %llu bytes of memory; an edit may take at most %llu.",
						   (unsigned long long) (e->memory + (e->total - e->document)),
						   (unsigned long long) qdb_max_xml_edit_memory * 1024),
				 errhint("The setting \"qdb_utils_function.max_xml_edit_memory\" bounds it.")));
}

static void
raise_invalid_xpath(void)
{
	ereport(ERROR,
			(errcode(ERRCODE_INTERNAL_ERROR),
			 errmsg("Invalid XPATH expression")));
}

/*
 * Text form of a node.  An element is written with the siblings that
 * follow it (from the root element: the comments and processing
 * instructions after it), one per line; the XML declaration and what
 * precedes the root are not written.  Any other node gives its string
 * value, escaped when asked.
 */
static char *
xml_node_to_text(XmlCall *c, xmlNodePtr node, bool escape)
{
	char	   *result;

	if (node->type == XML_ELEMENT_NODE)
	{
		xmlNodePtr	cur;

		c->buf = xmlBufferCreate();
		if (c->buf == NULL || pg_xml_error_occurred(c->errcxt))
			xml_ereport(c->errcxt, ERROR, ERRCODE_OUT_OF_MEMORY,
						"could not allocate xmlBuffer");
		for (cur = node; cur != NULL; cur = cur->next)
		{
			if (cur != node)
				xmlBufferWriteChar(c->buf, "\n");
			if (xmlNodeDump(c->buf, c->doc[0], cur, 0, 1) < 0)
				ereport(ERROR,
						(errcode(ERRCODE_OUT_OF_MEMORY),
						 errmsg("could not copy node")));
		}
		raise_if_too_large(xmlBufferLength(c->buf));
		result = pstrdup((const char *) xmlBufferContent(c->buf));
		xmlBufferFree(c->buf);
		c->buf = NULL;
	}
	else
	{
		xmlChar    *str = xmlXPathCastNodeToString(node);

		if (str == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_OUT_OF_MEMORY),
					 errmsg("out of memory")));
		PG_TRY();
		{
			result = escape ? escape_xml((const char *) str) : pstrdup((const char *) str);
		}
		PG_FINALLY();
		{
			xmlFree(str);
		}
		PG_END_TRY();
	}
	return result;
}

/* Serialises the edited document into c->result (NULL without a root). */
static void
serialise_document(XmlCall *c)
{
	xmlNodePtr	root = xmlDocGetRootElement(c->doc[0]);

	c->result = root ? xml_node_to_text(c, root, true) : NULL;
}

static XmlCall *
xmlcall_begin(PgXmlStrictness strictness)
{
	XmlCall    *c = palloc0(sizeof(XmlCall));

	c->errcxt = pg_xml_init(strictness);
	return c;
}

static void
xmlcall_end(XmlCall *c, bool is_error)
{
	xmlcall_free(c);
	pg_xml_done(c->errcxt, is_error);
}

/*
 * True when the UTF-8 value parses as a whole XML document.  Nothing is
 * raised for a value that does not parse.
 */
static bool
xml_try_parse(const char *utf8)
{
	XmlCall    *c = xmlcall_begin(PG_XML_STRICTNESS_WELLFORMED);
	volatile bool ok = false;

	PG_TRY();
	{
		c->ctxt[0] = new_guarded_parser();
		if (c->ctxt[0] == NULL)
			xml_ereport(c->errcxt, ERROR, ERRCODE_OUT_OF_MEMORY,
						"could not allocate parser context");
		c->doc[0] = xmlCtxtReadDoc(c->ctxt[0], (const xmlChar *) utf8, NULL,
								   "UTF-8", QDB_XML_OPTIONS_VALUE);
		ok = c->doc[0] != NULL && !pg_xml_error_occurred(c->errcxt) &&
			!parser_refused_entity(c->ctxt[0]);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	xmlcall_end(c, !ok);
	return ok;
}

/* ---- extractvalue and existsnode ---- */

/*
 * The text of an XPath number: float8 output with its default setting (the
 * shortest text that reads back as the same double), whatever
 * extra_float_digits says, so that the function stays immutable.
 */
static char *
xpath_number_text(double value)
{
	char	   *buf;

	if (isnan(value))
		return pstrdup("NaN");
	if (isinf(value))
		return pstrdup(value > 0 ? "Infinity" : "-Infinity");
	buf = palloc(DOUBLE_SHORTEST_DECIMAL_LEN);
	double_to_shortest_decimal_buf(value, buf);
	return buf;
}

static char *
xml_extractobjtoxmlarray(xmlXPathObjectPtr obj)
{
	switch (obj->type)
	{
		case XPATH_NODESET:
			{
				xmlNodeSetPtr set = obj->nodesetval;
				xmlNodePtr	node;
				xmlNodePtr	child;
				xmlChar    *str;
				char	   *result;

				if (set == NULL || set->nodeNr == 0)
					return NULL;
				if (set->nodeNr > 1)
					ereport(ERROR,
							(errcode(ERRCODE_INTERNAL_ERROR),
							 errmsg("EXTRACTVALUE returns value of only one node")));
				node = set->nodeTab[0];
				if (node->type == XML_NAMESPACE_DECL)
				{
					/* a namespace node's value is its URI */
					str = xmlXPathCastNodeToString(node);
				}
				else
				{
					child = node->children;
					if (child == NULL)
						return NULL;
					if ((child->type != XML_TEXT_NODE &&
						 child->type != XML_CDATA_SECTION_NODE) ||
						child->next != NULL)
						ereport(ERROR,
								(errcode(ERRCODE_INTERNAL_ERROR),
								 errmsg("EXTRACTVALUE returns value of only one node")));
					str = xmlXPathCastNodeToString(child);
				}
				if (str == NULL)
					ereport(ERROR,
							(errcode(ERRCODE_OUT_OF_MEMORY),
							 errmsg("out of memory")));
				result = pstrdup((const char *) str);
				xmlFree(str);
				return result;
			}
		case XPATH_BOOLEAN:
			return map_sql_value_to_xml_value(BoolGetDatum(obj->boolval), BOOLOID, true);
		case XPATH_NUMBER:
			return xpath_number_text(obj->floatval);
		case XPATH_STRING:
			return escape_xml((const char *) obj->stringval);
		default:
			ereport(ERROR,
					(errcode(ERRCODE_INTERNAL_ERROR),
					 errmsg("EXTRACTVALUE expression result type %d is unsupported",
							(int) obj->type)));
	}
	return NULL;				/* keep compiler quiet */
}

static int
xml_xpathobjtoxmlarray(xmlXPathObjectPtr obj)
{
	switch (obj->type)
	{
		case XPATH_NODESET:
			return obj->nodesetval ? obj->nodesetval->nodeNr : 0;
		case XPATH_BOOLEAN:
			return obj->boolval ? 1 : 0;
		case XPATH_NUMBER:
		case XPATH_STRING:
			return 1;
		default:
			ereport(ERROR,
					(errcode(ERRCODE_INTERNAL_ERROR),
					 errmsg("xpath expression result type %d is unsupported",
							(int) obj->type)));
	}
	return 0;					/* keep compiler quiet */
}

static text *
extract_internal(text *document, text *xpath_text, ArrayType *nsarray)
{
	XmlNamespaces ns;
	char	   *doc;
	char	   *xpath;
	XmlCall    *c;
	char	   *result;

	parse_namespaces(nsarray, &ns);
	doc = text_to_utf8(document);
	xpath = required_utf8(xpath_text, "empty XPath expression");
	if (xpath[0] != '/')
		xpath = psprintf("//%s", xpath);

	c = xmlcall_begin(PG_XML_STRICTNESS_ALL);
	PG_TRY();
	{
		parse_into(c, 0, doc, QDB_XML_OPTIONS);
		evaluate_xpath(c, xpath, &ns, "could not create XPath object");
		c->result = xml_extractobjtoxmlarray(c->xpathobj);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	result = c->result;
	xmlcall_end(c, false);

	return result ? utf8_to_text(result) : cstring_to_text("");
}

static bool
xpath_internal(text *document, text *xpath_text, ArrayType *nsarray)
{
	XmlNamespaces ns;
	char	   *doc;
	char	   *xpath;
	XmlCall    *c;
	volatile int count = 0;

	parse_namespaces(nsarray, &ns);
	doc = text_to_utf8(document);
	xpath = required_utf8(xpath_text, "empty XPath expression");

	c = xmlcall_begin(PG_XML_STRICTNESS_ALL);
	PG_TRY();
	{
		parse_into(c, 0, doc, QDB_XML_OPTIONS);
		evaluate_xpath(c, xpath, &ns, "could not create XPath object");
		count = xml_xpathobjtoxmlarray(c->xpathobj);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	xmlcall_end(c, false);
	return count > 0;
}

/* ---- editing ---- */

static text *
finish_edit(XmlCall *c)
{
	char	   *result = c->result;

	xmlcall_end(c, false);
	return result ? utf8_to_text(result) : NULL;
}

static text *
xdelete_internal(text *document, text *xpath_text, ArrayType *nsarray)
{
	XmlNamespaces ns;
	char	   *doc;
	char	   *xpath;
	XmlCall    *c;

	parse_namespaces(nsarray, &ns);
	doc = text_to_utf8(document);
	xpath = required_utf8(xpath_text, "empty XPath expression");

	c = xmlcall_begin(PG_XML_STRICTNESS_ALL);
	PG_TRY();
	{
		xmlNodeSetPtr set;
		int			i;

		parse_into(c, 0, doc, QDB_XML_OPTIONS_NOBLANKS);
		evaluate_xpath(c, xpath, &ns, "invalid XPath expression");
		set = selected_nodes(c);
		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];

			if (node->type == XML_DOCUMENT_NODE)
				ereport(ERROR,
						(errcode(ERRCODE_INTERNAL_ERROR),
						 errmsg("XML node '' (type=document) does not support this operation")));
			/* a node inside one removed before goes with it */
			if (node_in_document(node))
				drop_node(c, node);
		}
		serialise_document(c);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	return finish_edit(c);
}

static text *
xappend_internal(text *document, text *xpath_text, text *child_text,
				 ArrayType *nsarray)
{
	XmlNamespaces ns;
	char	   *doc;
	char	   *xpath;
	char	   *child;
	XmlCall    *c;

	parse_namespaces(nsarray, &ns);
	doc = text_to_utf8(document);
	xpath = required_utf8(xpath_text, "empty XPath expression");
	child = required_utf8(child_text, "empty child expression");

	c = xmlcall_begin(PG_XML_STRICTNESS_ALL);
	PG_TRY();
	{
		xmlNodeSetPtr set;
		xmlNodePtr	child_root;
		XmlSizeEstimate size;
		int			i;

		parse_into(c, 0, doc, QDB_XML_OPTIONS);
		evaluate_xpath(c, xpath, &ns, "could not create XPath object");

		parse_into(c, 1, child, QDB_XML_OPTIONS);
		child_root = xmlDocGetRootElement(c->doc[1]);
		if (child_root == NULL)
			xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR,
						"could not find root XML element");

		set = selected_nodes(c);
		size_estimate_init(&size, c, child_root, 0, strlen(doc));
		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];

			if (node->type == XML_ELEMENT_NODE && node_in_document(node))
				size_estimate_add(&size, node, node_level(node) + 1);
		}
		size_estimate_check(&size);

		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];
			xmlNodePtr	copy;

			if (node->type == XML_DOCUMENT_NODE)
				raise_invalid_xpath();
			if (node->type != XML_ELEMENT_NODE || !node_in_document(node))
				continue;
			copy = copy_into_document(c, child_root);
			link_copy(xmlAddChild(node, copy), copy);
		}
		serialise_document(c);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	return finish_edit(c);
}

/*
 * The first character of a UTF-8 value that XML cannot hold: outside the
 * Char production (C0 controls but tab, line feed and carriage return,
 * surrogates, U+FFFE and U+FFFF), or a byte sequence that is not UTF-8 at
 * all (the conversion to UTF-8 checks what it converts; this does not rely
 * on it).  The code point is returned, -1 for a value XML can hold, -2 for
 * one that is not UTF-8.
 */
static int32
first_non_xml_char(const char *value)
{
	const unsigned char *p = (const unsigned char *) value;

	while (*p)
	{
		int			len = pg_utf_mblen(p);
		int			i;
		pg_wchar	ch;

		for (i = 1; i < len; i++)
			if ((p[i] & 0xC0) != 0x80)
				return -2;
		if (!pg_utf8_islegal(p, len))
			return -2;
		ch = utf8_to_unicode(p);
		if (ch < 0x20 ? (ch != 0x09 && ch != 0x0A && ch != 0x0D)
			: ((ch >= 0xD800 && ch <= 0xDFFF) || ch == 0xFFFE || ch == 0xFFFF))
			return (int32) ch;
		p += len;
	}
	return -1;
}

/*
 * A value becomes the text of a node of the given type only when the
 * result stays XML: every character must be one XML can hold, else the
 * result would be a value that no reader of XML, the server's xml type
 * and a restore of a dump included, accepts.  A comment or processing
 * instruction is written with its content as it is, so a value it cannot
 * hold would also end it early and let the rest of the value be read as
 * markup.  bad is what first_non_xml_char said of the value.
 */
static void
check_node_can_hold(xmlElementType type, const char *value, int32 bad)
{
	size_t		len = strlen(value);
	int			code = ERRCODE_INVALID_XML_CONTENT;
	const char *message = "invalid XML content";
	const char *holder = "XML content";

	if (type == XML_COMMENT_NODE)
	{
		code = ERRCODE_INVALID_XML_COMMENT;
		message = "invalid XML comment";
		holder = "An XML comment";
		if (strstr(value, "--") != NULL || (len > 0 && value[len - 1] == '-'))
			ereport(ERROR,
					(errcode(code),
					 errmsg("%s", message),
					 errdetail("An XML comment cannot contain \"--\" or end with \"-\".")));
	}
	else if (type == XML_PI_NODE)
	{
		code = ERRCODE_INVALID_XML_PROCESSING_INSTRUCTION;
		message = "invalid XML processing instruction";
		holder = "XML processing instruction";
		if (strstr(value, "?>") != NULL)
			ereport(ERROR,
					(errcode(code),
					 errmsg("%s", message),
					 errdetail("XML processing instruction cannot contain \"?>\".")));
	}
	if (bad == -2)
		ereport(ERROR,
				(errcode(code),
				 errmsg("%s", message),
				 errdetail("%s cannot contain bytes that are not UTF-8.", holder)));
	if (bad >= 0)
		ereport(ERROR,
				(errcode(code),
				 errmsg("%s", message),
				 errdetail("%s cannot contain the character U+%04X.", holder, (unsigned int) bad)));
}

static text *
xupdate_internal(text *document, text *xpath_text, text *value_text,
				 ArrayType *nsarray)
{
	XmlNamespaces ns;
	char	   *doc;
	char	   *xpath;
	char	   *value;
	bool		value_is_xml;
	int32		bad;
	XmlCall    *c;

	parse_namespaces(nsarray, &ns);
	doc = text_to_utf8(document);
	xpath = required_utf8(xpath_text, "empty XPath expression");
	value = required_utf8(value_text, "empty child expression");
	value_is_xml = xml_try_parse(value);
	bad = value_is_xml ? -1 : first_non_xml_char(value);

	c = xmlcall_begin(PG_XML_STRICTNESS_ALL);
	PG_TRY();
	{
		xmlNodeSetPtr set;
		xmlNodePtr	value_root = NULL;
		XmlSizeEstimate size;
		uint64		written[5] = {0};	/* by kind of target, plus 1; 0 unknown */
		int			i;

		parse_into(c, 0, doc, QDB_XML_OPTIONS_NOBLANKS);
		evaluate_xpath(c, xpath, &ns, "could not create XPath object");

		if (value_is_xml)
		{
			parse_into(c, 1, value, QDB_XML_OPTIONS_NOBLANKS);
			value_root = xmlDocGetRootElement(c->doc[1]);
			if (value_root == NULL)
				xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR,
							"could not find root XML element");
		}

		set = selected_nodes(c);

		/* the copies a value makes; the nodes they replace are not counted */
		size_estimate_init(&size, c, value_root, 0, 0);
		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];

			if (node->type == XML_DOCUMENT_NODE)
				node = value_is_xml ? xmlDocGetRootElement(c->doc[0]) : NULL;
			if (node == NULL || !node_in_document(node))
				continue;
			if (value_is_xml && node->type != XML_ATTRIBUTE_NODE)
				size_estimate_add(&size, node->parent, node_level(node));
			else
			{
				/* the value as the node's text, written as such a node writes it */
				xmlElementType type = node->type == XML_ELEMENT_NODE ? XML_TEXT_NODE : node->type;
				int			kind = type == XML_ATTRIBUTE_NODE ? 1 : type == XML_COMMENT_NODE ? 2
					: type == XML_PI_NODE ? 3 : type == XML_CDATA_SECTION_NODE ? 4 : 0;

				if (written[kind] == 0)
					written[kind] = 1 + value_written_length(c, type, "a", value);
				size.total += written[kind] - 1;
				size.memory += sizeof(xmlNode) + strlen(value);
			}
		}
		size_estimate_check(&size);

		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];

			if (node->type == XML_DOCUMENT_NODE)
			{
				/* the document stands for its root element, or for nothing */
				if (!value_is_xml)
					continue;
				node = xmlDocGetRootElement(c->doc[0]);
				if (node == NULL)
					continue;
			}
			if (!node_in_document(node))
				continue;
			CHECK_FOR_INTERRUPTS();

			if (value_is_xml && node->type != XML_ATTRIBUTE_NODE)
			{
				xmlNodePtr	copy;

				/* an element beside the root element would be a second root */
				if (outside_root_element(c, node))
					raise_invalid_xpath();
				copy = copy_into_document(c, value_root);

				if (xmlReplaceNode(node, copy) != node)
				{
					xmlFreeNode(copy);
					ereport(ERROR,
							(errcode(ERRCODE_OUT_OF_MEMORY),
							 errmsg("could not copy node")));
				}
				keep_dropped(c, node);
			}
			else if (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE)
			{
				/*
				 * The value becomes the node's only content, as literal
				 * text: an attribute cannot hold an element, and '&' in a
				 * value is a character, not an entity reference.
				 */
				xmlNodePtr	text_node;

				check_node_can_hold(node->type == XML_ATTRIBUTE_NODE ? XML_ATTRIBUTE_NODE
									: XML_TEXT_NODE, value, bad);
				drop_children(c, node);
				text_node = xmlNewDocText(c->doc[0], (xmlChar *) value);
				if (text_node == NULL)
					ereport(ERROR,
							(errcode(ERRCODE_OUT_OF_MEMORY),
							 errmsg("out of memory")));
				link_copy(xmlAddChild(node, text_node), text_node);
			}
			else if (node->type != XML_ENTITY_REF_NODE)
			{
				check_node_can_hold(node->type, value, bad);
				xmlNodeSetContent(node, (xmlChar *) value);
			}
		}
		serialise_document(c);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	return finish_edit(c);
}

/*
 * Sets an attribute, replacing one of the same name in place.  A prefixed
 * name needs its prefix bound at the element, so that the result stays
 * namespace-well-formed.
 */
static void
set_attribute(xmlNodePtr node, const char *qname, const char *value)
{
	const char *colon = strchr(qname, ':');
	xmlAttrPtr	attr;

	if (colon == NULL)
		attr = xmlSetProp(node, (xmlChar *) qname, (xmlChar *) value);
	else
	{
		char	   *prefix = pnstrdup(qname, colon - qname);
		xmlNsPtr	ns = xmlSearchNs(node->doc, node, (xmlChar *) prefix);

		if (ns == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_XML_CONTENT),
					 errmsg("namespace prefix \"%s\" of attribute \"%s\" is not bound",
							prefix, qname)));
		attr = xmlSetNsProp(node, ns, (xmlChar *) colon + 1, (xmlChar *) value);
	}
	if (attr == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("could not allocate XML attribute")));
}

/* Qualified name of an element: prefix:name, or name. */
static const char *
element_qname(xmlNodePtr node)
{
	if (node->ns != NULL && node->ns->prefix != NULL)
		return psprintf("%s:%s", node->ns->prefix, node->name);
	return (const char *) node->name;
}

static text *
xinsert_internal(text *document, text *xpath_text, text *child_text,
				 text *value_text, ArrayType *nsarray, XmlInsertMode mode)
{
	XmlNamespaces ns;
	char	   *doc;
	char	   *xpath;
	char	   *child = NULL;
	char	   *value;
	const char *attr_name = NULL;
	XmlCall    *c;

	parse_namespaces(nsarray, &ns);
	doc = text_to_utf8(document);
	xpath = required_utf8(xpath_text, "empty XPath expression");
	value = required_utf8(value_text, "empty child expression");

	if (mode == XML_INSERT_CHILD)
	{
		child = text_to_utf8(child_text);
		if (child[0] == '@')
		{
			attr_name = child + 1;
			if (xmlValidateQName((xmlChar *) attr_name, 0) != 0)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("invalid XML attribute name \"%s\"", attr_name)));
		}
	}
	else if (mode == XML_INSERT_AFTER_CHILD || mode == XML_INSERT_BEFORE_CHILD)
	{
		child = required_utf8(child_text, "empty child XPath expression");
		xpath = psprintf("%s%s%s", xpath, child[0] == '/' ? "" : "/", child);
	}

	c = xmlcall_begin(PG_XML_STRICTNESS_ALL);
	PG_TRY();
	{
		xmlNodeSetPtr set;
		xmlNodePtr	value_root = NULL;
		xmlNodePtr	root;
		XmlSizeEstimate size;
		bool		value_checked = false;
		int			i;

		parse_into(c, 0, doc, QDB_XML_OPTIONS);
		evaluate_xpath(c, xpath, &ns, "could not create XPath object");
		root = c->xpathctx->node;

		if (attr_name == NULL)
		{
			parse_into(c, 1, value, QDB_XML_OPTIONS);
			value_root = xmlDocGetRootElement(c->doc[1]);
			if (value_root == NULL)
				xml_ereport(c->errcxt, ERROR, ERRCODE_INTERNAL_ERROR,
							"could not find child XML element");
			if (mode == XML_INSERT_CHILD && strcmp(element_qname(value_root), child) != 0)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_XML_DOCUMENT),
						 errmsg("The document being inserted does not conform to specified child name")));
		}

		set = selected_nodes(c);
		size_estimate_init(&size, c, value_root,
						   attr_name ? value_written_length(c, XML_ATTRIBUTE_NODE, attr_name, value) : 0,
						   strlen(doc));
		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];

			if (node->type != XML_ELEMENT_NODE || !node_in_document(node))
				continue;
			if (mode == XML_INSERT_CHILD)
				size_estimate_add(&size, node, node_level(node) + 1);
			else
				size_estimate_add(&size, node->parent, node_level(node));
		}
		size_estimate_check(&size);

		for (i = 0; set != NULL && i < set->nodeNr; i++)
		{
			xmlNodePtr	node = set->nodeTab[i];
			xmlNodePtr	copy;

			CHECK_FOR_INTERRUPTS();
			if (mode != XML_INSERT_CHILD && (node == root || outside_root_element(c, node)))
				raise_invalid_xpath();
			/* nothing can stand beside or under the document node itself */
			if (node->type == XML_DOCUMENT_NODE)
				raise_invalid_xpath();
			if (node->type != XML_ELEMENT_NODE || !node_in_document(node))
				continue;

			if (attr_name != NULL)
			{
				if (!value_checked)
					check_node_can_hold(XML_ATTRIBUTE_NODE, value, first_non_xml_char(value));
				value_checked = true;
				set_attribute(node, attr_name, value);
				continue;
			}

			copy = copy_into_document(c, value_root);
			switch (mode)
			{
				case XML_INSERT_BEFORE:
				case XML_INSERT_BEFORE_CHILD:
					link_copy(xmlAddPrevSibling(node, copy), copy);
					break;
				case XML_INSERT_AFTER:
				case XML_INSERT_AFTER_CHILD:
					link_copy(xmlAddNextSibling(node, copy), copy);
					break;
				case XML_INSERT_CHILD:
					link_copy(xmlAddChild(node, copy), copy);
					break;
			}
		}
		serialise_document(c);
	}
	PG_CATCH();
	{
		xmlcall_end(c, true);
		PG_RE_THROW();
	}
	PG_END_TRY();
	return finish_edit(c);
}

#define RETURN_TEXT_OR_NULL(expr) \
	do { \
		text	   *result_ = (expr); \
		if (result_ == NULL) \
			PG_RETURN_NULL(); \
		PG_RETURN_TEXT_P(result_); \
	} while (0)

/* extractvalue(document, xpath, namespaces) */
Datum
extractvalue(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(extract_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
									  PG_GETARG_ARRAYTYPE_P(2)));
}

/* existsnode(document, xpath, namespaces) */
Datum
existsnode(PG_FUNCTION_ARGS)
{
	PG_RETURN_BOOL(xpath_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
								  PG_GETARG_ARRAYTYPE_P(2)));
}

/* deletexml(document, xpath, namespaces) */
Datum
deletexml(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xdelete_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 PG_GETARG_ARRAYTYPE_P(2)));
}

/* appendchildxml(document, xpath, child document, namespaces) */
Datum
appendchildxml(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xappend_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 PG_GETARG_TEXT_PP(2), PG_GETARG_ARRAYTYPE_P(3)));
}

/* updatexml(document, xpath, value, namespaces) */
Datum
updatexml(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xupdate_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 PG_GETARG_TEXT_PP(2), PG_GETARG_ARRAYTYPE_P(3)));
}

/* insertxmlbefore(document, xpath, value, namespaces) */
Datum
insertxmlbefore(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xinsert_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 NULL, PG_GETARG_TEXT_PP(2),
										 PG_GETARG_ARRAYTYPE_P(3), XML_INSERT_BEFORE));
}

/* insertxmlafter(document, xpath, value, namespaces) */
Datum
insertxmlafter(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xinsert_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 NULL, PG_GETARG_TEXT_PP(2),
										 PG_GETARG_ARRAYTYPE_P(3), XML_INSERT_AFTER));
}

/* insertchildxml(document, xpath, child name, value, namespaces) */
Datum
insertchildxml(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xinsert_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 PG_GETARG_TEXT_PP(2), PG_GETARG_TEXT_PP(3),
										 PG_GETARG_ARRAYTYPE_P(4), XML_INSERT_CHILD));
}

/* insertchildxmlbefore(document, xpath, child xpath, value, namespaces) */
Datum
insertchildxmlbefore(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xinsert_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 PG_GETARG_TEXT_PP(2), PG_GETARG_TEXT_PP(3),
										 PG_GETARG_ARRAYTYPE_P(4), XML_INSERT_BEFORE_CHILD));
}

/* insertchildxmlafter(document, xpath, child xpath, value, namespaces) */
Datum
insertchildxmlafter(PG_FUNCTION_ARGS)
{
	RETURN_TEXT_OR_NULL(xinsert_internal(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1),
										 PG_GETARG_TEXT_PP(2), PG_GETARG_TEXT_PP(3),
										 PG_GETARG_ARRAYTYPE_P(4), XML_INSERT_AFTER_CHILD));
}
