/*
 * quorlen_hook_test.c
 *	  Test-only library: fills every hook of quorlen/server_hooks.h with a
 *	  function that records its call and does something the tests can see.
 *	  Inert until its settings ask for something: nothing is recorded while
 *	  quorlen_hook_test.record is off, no page is enciphered while no
 *	  tablespace or relation file is listed, no column is hidden (nor a
 *	  table's values left out of error details) while
 *	  quorlen_hook_test.hidden_column is empty, and the COPY hooks are set
 *	  only while quorlen_hook_test.copy_hooks is on.
 *
 *	  Pages are "enciphered" by XOR with a stream made from the key
 *	  identity, keeping the 24-byte page header clear.
 */
#include "postgres.h"

#include "access/xlog.h"
#include "access/xloginsert.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/tablespace.h"
#include "commands/defrem.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "parser/parse_relation.h"
#include "parser/parsetree.h"
#include "port/pg_bswap.h"
#include "quorlen/server_hooks.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/pg_lsn.h"
#include "utils/rel.h"
#include "utils/varlena.h"

#ifndef QUORLEN_SERVER_HOOKS
#error "build against the Quorlen server (quorlen/server_hooks.h)"
#endif

/* Turns server callbacks into text lines and counters that SQL can read back. Loading the library
   defines the settings first and then fills the hook pointers; after that the server calls the
   static functions here, which consult the settings and report through record().
   quorlen_hook_test_calls hands over the collected lines and empties the list, while
   quorlen_hook_test_page_calls reads the page counters. This state is local to one process, so
   callbacks for server start and redo write to the server log instead, where another session's
   test can find them. quorlen_hook_test_key_record works from the other end and puts key records
   into the WAL. */
PG_MODULE_MAGIC;

void		_PG_init(void);

PG_FUNCTION_INFO_V1(quorlen_hook_test_calls);
PG_FUNCTION_INFO_V1(quorlen_hook_test_key_record);
PG_FUNCTION_INFO_V1(quorlen_hook_test_page_calls);

#define PAGE_HEAD 24
#define MAX_LISTED 32

static bool record_calls = false;
static bool need_check = true;
static bool copy_hooks = false;
static char *hidden_column = NULL;
static char *encrypted_tablespaces = NULL;
static char *ule_relfilenodes = NULL;
static int	deny_relfilenode = 0;

/* Parsed forms of the two Oid-list settings, rewritten by their assign hooks; only the first
   tablespace_count or relfile_count entries are meaningful. */
static Oid	tablespace_list[MAX_LISTED];
static int	tablespace_count = 0;
static Oid	relfile_list[MAX_LISTED];
static int	relfile_count = 0;

/* Counted per process: a page written out by the checkpointer, for example, does not show in the
   session that changed it. */
static int64 pages_enciphered = 0;
static int64 pages_deciphered = 0;
static bool library_bound = false;	/* set by the binding hook */

/* Both the list cells and the strings live in TopMemoryContext, so entries outlast the transaction
   that made them, even one that aborts. */
static List *calls = NIL;
static preTransformRangeFunction_hook_type prev_range_function_hook = NULL;

/* Declared apart from the body because the printf attribute, which lets the compiler check
   arguments against the format, is not accepted on a function definition. */
static void
record(const char *fmt,...)
	pg_attribute_printf(1, 2);

static void
record(const char *fmt,...)
{
	MemoryContext old;
	StringInfoData buf;
	va_list		args;

	if (!record_calls)
		return;
	/* The hooks run in whatever context the server happens to be in; a line built in a per-query
	   context would be gone before the test reads it. */
	old = MemoryContextSwitchTo(TopMemoryContext);
	initStringInfo(&buf);
	/* appendStringInfoVA returns 0 once the text fits, otherwise an estimate of the space needed.
	   The argument list is used up by each attempt, so it has to be started again on every pass. */
	for (;;)
	{
		int			needed;

		va_start(args, fmt);
		needed = appendStringInfoVA(&buf, fmt, args);
		va_end(args);
		if (needed == 0)
			break;
		enlargeStringInfo(&buf, needed);
	}
	calls = lappend(calls, buf.data);
	MemoryContextSwitchTo(old);
}

/* ---------------- settings ---------------- */

static bool
parse_oid_list(const char *text, Oid *out, int *count)
{
	/* SplitIdentifierString writes into its input and returns pointers into it, so it must not be
	   given the setting's own string. */
	char	   *copy = pstrdup(text ? text : "");
	List	   *items;
	ListCell   *lc;
	int			n = 0;

	if (!SplitIdentifierString(copy, ',', &items))
		return false;
	foreach(lc, items)
	{
		char	   *end;
		unsigned long v = strtoul((char *) lfirst(lc), &end, 10);

		/* Trailing non-digits make the item invalid, and a 33rd item is refused because the arrays
		   hold MAX_LISTED entries. */
		if (*end != '\0' || n >= MAX_LISTED)
			return false;
		if (out)
			out[n] = (Oid) v;
		n++;
	}
	if (count)
		*count = n;
	return true;
}

static bool
check_oid_list(char **newval, void **extra, GucSource source)
{
	return parse_oid_list(*newval, NULL, NULL);
}

/* An assign hook must not fail, so the result is ignored: check_oid_list has already accepted this
   same text. The same goes for assign_relfiles. */
static void
assign_tablespaces(const char *newval, void *extra)
{
	(void) parse_oid_list(newval, tablespace_list, &tablespace_count);
}

static void
assign_relfiles(const char *newval, void *extra)
{
	(void) parse_oid_list(newval, relfile_list, &relfile_count);
}

static bool
listed(const Oid *list, int count, Oid v)
{
	for (int i = 0; i < count; i++)
		if (list[i] == v)
			return true;
	return false;
}

/* ---------------- pages ---------------- */

/* XOR is its own inverse: one function enciphers and deciphers. */
static bool
xor_page(const void *keyid, int keytype, const char *src, char *dst)
{
	/* The key identity's type depends on keytype: a bare Oid for a tablespace key, a RelFileNode
	   for a relation file key, of which only relNode is used. */
	uint32		k;

	/* other key types leave the destination as it is */
	if (keytype != SCRYPT_KEY_TABLESPACE && keytype != SCRYPT_KEY_RELFILE)
		return false;
	k = keytype == SCRYPT_KEY_TABLESPACE ?
		*(const Oid *) keyid : ((const RelFileNode *) keyid)->relNode;
	/* The header is copied unchanged, so it reads the same before and after enciphering. */
	memcpy(dst, src, PAGE_HEAD);
	/* Only the low byte of the sum survives the cast. For k = 16400 and i = 24 the sum is 508400 +
	   168 = 508568, low byte 0x98, and 0xA5 ^ 0x98 = 0x3D is the stream byte. The block number
	   plays no part, so all pages of one key share a stream. */
	for (int i = PAGE_HEAD; i < BLCKSZ; i++)
		dst[i] = src[i] ^ (char) (0xA5 ^ (k * 31 + i * 7));
	return true;
}

static void
test_ecblock(const void *keyid, const char *src, BlockNumber blkno, char *dst, int keytype)
{
	/* xor_page returns true only when it wrote the destination, so the counter grows by 1 for a
	   handled key type and by 0 for any other. */
	pages_enciphered += xor_page(keyid, keytype, src, dst);
}

static void
test_deblock(const void *keyid, const char *src, BlockNumber blkno, char *dst, int keytype)
{
	pages_deciphered += xor_page(keyid, keytype, src, dst);
}

static bool
test_tablespace_isencrypt(Oid spcoid)
{
	return listed(tablespace_list, tablespace_count, spcoid);
}

static bool
test_ule_isencrypt(RelFileNode *rnode)
{
	return listed(relfile_list, relfile_count, rnode->relNode);
}

/* ---------------- values (no caller in this server) ---------------- */

static void
test_ecitem(const char *src, int enclen, int len, char *dst, Oid relid, AttrNumber attnum)
{
	/* Bounded by the smaller length so that neither the source nor the destination size is
	   exceeded when the two differ. */
	memcpy(dst, src, Min(enclen, len));
}

static void
test_deitem(const char *src, int enclen, int *reslen, char *dst, Oid relid, AttrNumber attnum)
{
	memcpy(dst, src, enclen);
	*reslen = enclen;
}

static int
test_itemlen(int len)
{
	return len;
}

static bool
test_tabcol_isencrypt(Oid relid)
{
	return false;
}

static bool
test_column_isencrypt(Oid relid, Oid nspid, AttrNumber attnum)
{
	return false;
}

/* ---------------- encryption start, keys, transaction end ---------------- */

static void
test_init(void)
{
	/* A child process has both flags set, the postmaster only IsPostmasterEnvironment, and a
	   standalone backend neither, so IsUnderPostmaster must be tested first. */
	elog(LOG, "quorlen_hook_test: encryption start in %s",
		 IsUnderPostmaster ? "a child process" : (IsPostmasterEnvironment ? "the postmaster" : "a standalone process"));
}

static void
test_loadfuncs(void)
{
	library_bound = true;
}

static void
test_close_device(void)
{
	/* Speaks up in the postmaster alone; child and standalone processes pass through silently. */
	if (!IsUnderPostmaster && IsPostmasterEnvironment)
		elog(LOG, "quorlen_hook_test: device closed in the postmaster");
}

/* Takes the "enckey" option out of the caller's list and returns a copy of its value, or NULL when
   there is none. From enckey 'k' plus one other option it returns "k" and leaves one option. If
   the name occurs twice, the last value wins and both entries are removed. */
static char *
test_gettspkey(List **options)
{
	ListCell   *lc;
	char	   *key = NULL;

	/* foreach_delete_current steps the loop back after a removal; a plain list delete here would
	   make the loop skip the next option. */
	foreach(lc, *options)
	{
		DefElem    *def = (DefElem *) lfirst(lc);

		if (strcmp(def->defname, "enckey") == 0)
		{
			key = pstrdup(defGetString(def));
			*options = foreach_delete_current(*options, lc);
		}
	}
	record("tablespace-key %s, %d options left", key ? key : "NULL", list_length(*options));
	return key;
}

/* Zeroed, so a field the caller never fills reads as NULL, false or 0. The memory is released by
   test_set_encrypted, which ends the record's life. */
static EncryptOptionRecord *
test_init_opt(void)
{
	return palloc0(sizeof(EncryptOptionRecord));
}

static bool
test_set_encrypted(EncryptOptionRecord *opt)
{
	/* The tablespace name is looked up in the catalogs only outside recovery, since the startup
	   process cannot do catalog lookups during redo. There the line goes to the server log, as no
	   session can read that process's list. */
	if (!RecoveryInProgress())
		record("set-encrypted action %d name %s key %s encrypt %s same-oid %s",
			   opt->action, opt->objname, opt->key ? opt->key : "NULL",
			   opt->encrypt ? "true" : "false",
			   opt->objid == get_tablespace_oid(opt->objname, true) ? "yes" : "no");
	else
		elog(LOG, "quorlen_hook_test: tablespace key set up again at redo: %u %s key %s",
			 opt->objid, opt->objname, opt->key ? opt->key : "NULL");
	/* The caller must not touch opt after this hook returns. */
	pfree(opt);
	return true;
}

/* The key text begins at byte 68 (4 for the Oid, 64 for the name) and has to end in a zero byte,
   because pstrdup copies up to it. */
static char *
test_dectspxlog(char *recdata)
{
	/* test records: tablespace oid, 64-byte name, key text */
	return pstrdup(recdata + sizeof(Oid) + NAMEDATALEN);
}

static void
test_enctspxlog(Oid spcoid, const char *name, const char *key, int keylen)
{
	record("enctspxlog");
}

static void
test_flush_keyring(void)
{
	record("flush-keyring");
}

static void
test_enccol_pending(void)
{
	record("enccol-pending");
}

static void
test_free_pending(bool all)
{
	record("free-pending %s", all ? "all" : "subtransaction");
}

static bool
test_alter_system(AlterSystemStmt *stmt)
{
	/* The statement carries no setting name for RESET ALL, hence the "ALL". */
	record("alter-system %s", stmt->setstmt->name ? stmt->setstmt->name : "ALL");
	return true;
}

static void
test_column_redo(XLogReaderState *record)
{
}

static void
test_keyring_tsp_num(const char *extname)
{
	/* Recorded before the error is raised; the line survives the abort, so a test can see that the
	   hook was reached even when the drop is refused. */
	record("keyring-drop %s", extname);
	if (pg_strcasecmp(extname, "refuse_drop_test") == 0)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("cannot drop extension \"%s\" because encryption tablepace exist ", extname)));
}

/* ---------------- user-level encryption ---------------- */

static void
test_ule_create_user(Oid roleid, const char *rolename, const char *key)
{
	record("ule-create-user %s", rolename);
}

static void
test_ule_drop_user(Oid roleid)
{
	/* The lookup is told not to raise an error, so a role that is already gone gives "?". */
	record("ule-drop-user %s", GetUserNameFromId(roleid, true) ? GetUserNameFromId(roleid, true) : "?");
}

static void
test_heap_create(bool flag, char relkind, char relpersistence, Oid relid,
				 RelFileNode *rnode, Oid ownerid)
{
	record("ule-create-file flag %d kind %c persistence %c relid-set %d file-is-relid %d owner-is-user %d key %s",
		   flag, relkind, relpersistence, OidIsValid(relid), rnode->relNode == relid,
		   ownerid == GetUserId(), relationencryptkey ? relationencryptkey : "NULL");
	/* Consumes the pending key once it is reported, so the next file created does not show the key
	   meant for this one. */
	relationencryptkey = NULL;
}

static void
test_storage_drop(RelFileNode *rnode)
{
	record("ule-drop-file %u", rnode->relNode);
}

static bool
test_rel_accessible(RelFileNode *rnode, Oid userid)
{
	/* 0 denies nothing. Otherwise the answer ignores userid, so the listed file is closed to
	   superusers as well. */
	return deny_relfilenode == 0 || rnode->relNode != (Oid) deny_relfilenode;
}

static bool
test_change_owner(RelFileNode *rnode)
{
	record("ule-change-owner %u", rnode->relNode);
	return listed(relfile_list, relfile_count, rnode->relNode);
}

static void
test_user_redo(XLogReaderState *record)
{
	/* The low four bits of the info byte belong to the WAL machinery; masking them off leaves the
	   part the resource manager chose. */
	elog(LOG, "quorlen_hook_test: redo user key record info %02X length %u",
		 XLogRecGetInfo(record) & ~XLR_INFO_MASK, XLogRecGetDataLen(record));
}

static void
test_rel_redo(XLogReaderState *record)
{
	elog(LOG, "quorlen_hook_test: redo relation key record info %02X length %u",
		 XLogRecGetInfo(record) & ~XLR_INFO_MASK, XLogRecGetDataLen(record));
}

static void
test_xact_redo(TransactionId xid, bool isCommit)
{
	elog(LOG, "quorlen_hook_test: redo end of transaction %u %s",
		 xid, isCommit ? "commit" : "abort");
}

static void
test_redo_running(TransactionId oldest_running)
{
	if (TransactionIdIsValid(oldest_running))
		elog(LOG, "quorlen_hook_test: redo running transactions from %u", oldest_running);
	else
		elog(LOG, "quorlen_hook_test: redo over, every transaction settled");
}

static void
test_eoxact(bool isCommit)
{
	record("ule-eoxact %s", isCommit ? "commit" : "abort");
}

static void
test_update_keyfile(void)
{
	record("ule-update-keyfile");
}

/* ---------------- access control ---------------- */

static bool
test_need_check(void)
{
	return need_check;
}

/* Appends " name" for each plain table in a query's range table, then descends. query_tree_walker
   reaches subqueries in FROM and CTEs, and expression_tree_walker reaches sublinks, whose queries
   come back here as Query nodes. A table used twice is listed twice, and the false results keep
   the walk going to the end. */
static bool
rel_walker(Node *node, void *context)
{
	StringInfo	buf = (StringInfo) context;

	if (node == NULL)
		return false;
	if (IsA(node, Query))
	{
		Query	   *q = (Query *) node;
		ListCell   *lc;

		foreach(lc, q->rtable)
		{
			RangeTblEntry *rte = (RangeTblEntry *) lfirst(lc);

			if (rte->rtekind == RTE_RELATION)
				appendStringInfo(buf, " %s", get_rel_name(rte->relid));
		}
		return query_tree_walker(q, rel_walker, context, 0);
	}
	return expression_tree_walker(node, rel_walker, context);
}

static Query *
test_rewrite(Query *query)
{
	StringInfoData buf;
	/* Indexed by commandType, so the order must match the server's CmdType enum. */
	static const char *const cmds[] = {"UNKNOWN", "SELECT", "UPDATE", "INSERT", "DELETE", "MERGE", "UTILITY", "NOTHING"};

	/* Avoids walking the whole tree when the result would be thrown away. */
	if (!record_calls)
		return query;
	initStringInfo(&buf);
	(void) rel_walker((Node *) query, &buf);
	/* A query that touches no table leaves no line. One on t1 and t2 gives "rewrite SELECT: t1
	   t2", the space coming from the walker. */
	if (buf.len > 0)
		record("rewrite %s:%s", cmds[query->commandType], buf.data);
	pfree(buf.data);
	return query;
}

/* Answers whether a column is the one named by the hidden_column setting, following join columns
   down to the table they come from. Whole-row references, system columns and columns of anything
   but a plain table are reported as not hidden. */
static bool
test_hidden_column(ParseState *pstate, RangeTblEntry *rte, Var *var)
{
	char	   *colname;

	if (hidden_column == NULL || hidden_column[0] == '\0')
		return false;
	/* A join entry has no table of its own; its joinaliasvars say which input column each join
	   column stands for. The input may be another join, so this repeats until it leaves the joins. */
	while (rte->rtekind == RTE_JOIN)
	{
		Var		   *alias;

		if (var->varattno <= 0 || var->varattno > list_length(rte->joinaliasvars))
			return false;
		/* Attribute numbers start at 1 and list positions at 0. */
		alias = (Var *) list_nth(rte->joinaliasvars, var->varattno - 1);
		/* A merged column, such as one from a FULL JOIN with USING, can be an expression rather
		   than a Var; it has no single source column and stays visible. */
		if (alias == NULL || !IsA(alias, Var) || alias->varattno <= 0)
			return false;
		rte = GetRTEByRangeTablePosn(pstate, alias->varno, var->varlevelsup);
		var = alias;
	}
	if (rte->rtekind != RTE_RELATION || var->varattno <= 0)
		return false;
	colname = get_attname(rte->relid, var->varattno, true);
	if (colname == NULL || strcmp(colname, hidden_column) != 0)
		return false;
	record("hidden %s.%s", get_rel_name(rte->relid), colname);
	return true;
}

static void
test_create_extension(const char *extname, bool starting)
{
	record("create-extension %s %s", extname, starting ? "start" : "end");
}

static void
test_alter_table(Relation rel, AlterTableCmd *cmd)
{
	record("alter-table %s %d %s", RelationGetRelationName(rel), (int) cmd->subtype,
		   cmd->name ? cmd->name : "-");
}

static void
test_obj_mediation(const char *objkind, Oid schemaoid, Oid objoid)
{
	/* Views are looked up as relations; every other object kind is taken to be a function. */
	char	   *name = strcmp(objkind, "view") == 0 ? get_rel_name(objoid) : get_func_name(objoid);
	char	   *schema = get_namespace_name(schemaoid);

	/* Leaves out built-in objects, which would otherwise crowd the recorded lines. */
	if (schema && strcmp(schema, "pg_catalog") == 0)
		return;
	record("mediation %s %s.%s", objkind, schema ? schema : "?", name ? name : "?");
}

static void
test_sync_session(bool clean_snapshots)
{
	record("sync %s", clean_snapshots ? "clean" : "keep");
}

static void
test_range_function(ParseState *pstate, RangeFunction *r)
{
	/* Each member of r->functions is a pair of the function expression and its column definition
	   list. Only the first pair is examined, and an expression that is not a FuncCall leaves no
	   line. */
	List	   *pair = linitial_node(List, r->functions);
	Node	   *fn = linitial(pair);

	if (IsA(fn, FuncCall))
		record("range-function %s", NameListToString(((FuncCall *) fn)->funcname));
	/* Passes the call on to whoever held the hook before this library, which would otherwise stop
	   working once this one is loaded. */
	if (prev_range_function_hook)
		prev_range_function_hook(pstate, r);
}

/* ---------------- COPY ---------------- */

static bool
test_copy_need_check(void)
{
	record("copy-start");
	return need_check;
}

/* Returns InvalidAttrNumber both when no column is hidden and when this table has no column of
   that name, so callers need one test for the two cases. */
static AttrNumber
hidden_attnum(Oid relid)
{
	if (hidden_column == NULL || hidden_column[0] == '\0')
		return InvalidAttrNumber;
	return get_attnum(relid, hidden_column);
}

static char *
attnum_text(List *attnums)
{
	StringInfoData buf;
	ListCell   *lc;

	initStringInfo(&buf);
	foreach(lc, attnums)
		appendStringInfo(&buf, "%s%d", buf.len ? "," : "", lfirst_int(lc));
	return buf.data;
}

static void
test_copy_delete_column(Oid relid, List **attnumlist)
{
	AttrNumber	hidden = hidden_attnum(relid);
	/* Must be taken before the delete, which changes the list in place. With column 2 hidden the
	   line reads "1,2,3 -> 1,3". */
	char	   *before = attnum_text(*attnumlist);

	if (hidden != InvalidAttrNumber)
		*attnumlist = list_delete_int(*attnumlist, hidden);
	record("copy-columns %s %s -> %s", get_rel_name(relid), before, attnum_text(*attnumlist));
}

static void
test_copy_ignore_field(int16 position, int32 *fieldcount)
{
	record("copy-ignore position %d count %d", position, *fieldcount);
	/* Caps the count at position: position 2 with a count of 3 gives 2. A count already at or
	   below position, or a position of 0 or less, changes nothing. */
	if (position > 0 && *fieldcount > position)
		*fieldcount = position;
}

static void
test_copy_field(Oid relid, AttrNumber attnum, int32 typmod, char **field)
{
	record("copy-field %s %d %d %s", get_rel_name(relid), attnum, typmod, *field ? *field : "NULL");
	if (*field)
	{
		/* Upper-cases a copy and redirects the caller's pointer to it, leaving the original buffer
		   as it was. A NULL field stays NULL. */
		char	   *up = pstrdup(*field);

		for (char *p = up; *p; p++)
			*p = pg_toupper((unsigned char) *p);
		*field = up;
	}
}

static void
test_copy_row(Oid relid, Datum *values, bool *nulls)
{
	AttrNumber	hidden = hidden_attnum(relid);

	record("copy-row %s", get_rel_name(relid));
	/* Adds 100 to the hidden column, so 5 becomes 105. The value is handled as an int4, so the
	   hidden column has to be of that type; NULL is left alone. */
	if (hidden != InvalidAttrNumber && !nulls[hidden - 1])
		values[hidden - 1] = Int32GetDatum(DatumGetInt32(values[hidden - 1]) + 100);
}

static bool
test_copy_check_tuple(Oid relid, List *attnumlist, FmgrInfo *out_functions, TupleTableSlot *slot)
{
	/* Reads the slot's arrays directly, so the first column must already be extracted, and it must
	   be an int4. NULL and 0 pass; negative values are refused. */
	bool		pass = slot->tts_isnull[0] || DatumGetInt32(slot->tts_values[0]) >= 0;

	record("copy-check %s columns %s %s", get_rel_name(relid), attnum_text(attnumlist),
		   pass ? "pass" : "refuse");
	return pass;
}

/*
 * Binary COPY FROM: a 4-byte field of the first column is replaced by its
 * integer plus 1000, so the test sees the receive function read the
 * replaced bytes.
 */
static void
test_copy_binary_field(Oid relid, AttrNumber attnum, int32 typmod, StringInfo field)
{
	record("copy-binary-field %s %d %d %s", get_rel_name(relid), attnum, typmod,
		   field ? psprintf("%d bytes", field->len) : "NULL");
	if (field && attnum == 1 && field->len == 4)
	{
		/* Binary COPY sends integers in network byte order, so the value is converted, changed and
		   converted back. Bytes 00 00 00 07 become 1007, sent as 00 00 03 EF. The length stays 4,
		   which allows overwriting in place. */
		uint32		v = pg_ntoh32(*(uint32 *) field->data) + 1000;

		v = pg_hton32(v);
		memcpy(field->data, &v, 4);
	}
}

/*
 * After BEFORE ROW triggers: records the row's kind and its first column,
 * and refuses a new row whose first column a trigger left negative.
 */
static void
test_row_after_triggers(Relation rel, TupleTableSlot *oldslot, TupleTableSlot *newslot)
{
	bool		isnull;
	/* slot_getattr extracts the column if that has not happened yet and sets isnull. The value is
	   read as an int4, so tables used with this hook need an int4 first column. */
	Datum		first = slot_getattr(newslot, 1, &isnull);

	record("row-after-triggers %s %s %s", RelationGetRelationName(rel),
		   oldslot ? "update" : "insert", isnull ? "NULL" : psprintf("%d", DatumGetInt32(first)));
	if (!isnull && DatumGetInt32(first) < 0)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("row refused after triggers")));
}

/* error details leave out the values of a table with the hidden column */
static bool
test_hide_row_values(Oid relid)
{
	bool		hide = hidden_attnum(relid) != InvalidAttrNumber;

	record("hide-row-values %s %s", get_rel_name(relid), hide ? "hidden" : "shown");
	return hide;
}

/* Runs when the setting is defined, and again on SET, RESET and the rollback of a SET, so the
   seven pointers follow the setting. It goes by newval because copy_hooks itself is not updated
   until after this call. */
static void
assign_copy_hooks(bool newval, void *extra)
{
	MacNeedCheckCopyPermisition_hook = newval ? test_copy_need_check : NULL;
	MacProcessForNextCopyFrom_hook = newval ? test_copy_field : NULL;
	MacProcessForCopyFrom_hook = newval ? test_copy_row : NULL;
	MacProcessDeleteMacColumn_hook = newval ? test_copy_delete_column : NULL;
	MacProcessCheckTupleForCopyTo_hook = newval ? test_copy_check_tuple : NULL;
	MacProcessIgnoreMacField_hook = newval ? test_copy_ignore_field : NULL;
	MacProcessForNextCopyFromBinary_hook = newval ? test_copy_binary_field : NULL;
}

/* ---------------- entry ---------------- */

void
_PG_init(void)
{
	DefineCustomBoolVariable("quorlen_hook_test.record", "Records the hook calls of this session.",
							 NULL, &record_calls, false, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("quorlen_hook_test.need_check", "Answer of the need-check hooks.",
							 NULL, &need_check, true, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("quorlen_hook_test.copy_hooks", "Sets the COPY hooks.",
							 NULL, &copy_hooks, false, PGC_USERSET, 0, NULL, assign_copy_hooks, NULL);
	DefineCustomStringVariable("quorlen_hook_test.hidden_column", "Column name hidden from \"*\" and COPY.",
							   NULL, &hidden_column, "", PGC_USERSET, 0, NULL, NULL, NULL);
	/* The two lists can be changed only through the configuration, not by SET: pages are shared
	   between processes, and a session with its own list would decipher them differently from the
	   rest. */
	DefineCustomStringVariable("quorlen_hook_test.encrypted_tablespaces", "Oids of tablespaces whose pages are enciphered.",
							   NULL, &encrypted_tablespaces, "", PGC_SIGHUP, 0,
							   check_oid_list, assign_tablespaces, NULL);
	DefineCustomStringVariable("quorlen_hook_test.ule_relfilenodes", "Relation file numbers enciphered with a user key.",
							   NULL, &ule_relfilenodes, "", PGC_SIGHUP, 0,
							   check_oid_list, assign_relfiles, NULL);
	DefineCustomIntVariable("quorlen_hook_test.deny_relfilenode", "Relation file number no one may open.",
							NULL, &deny_relfilenode, 0, 0, INT_MAX, PGC_USERSET, 0, NULL, NULL, NULL);
	/* Has to follow the definitions. Values configured under this prefix that no definition has
	   claimed are dropped here, so a setting defined later would lose its configured value. */
	MarkGUCPrefixReserved("quorlen_hook_test");

	MacNeedCheckPermisition_hook = test_need_check;
	MAC_Rewrite_hook = test_rewrite;
	MacHiddenPolicyColumn_hook = test_hidden_column;
	MacCreateExtensionProcess_hook = test_create_extension;
	MacCheckAlterTable_hook = test_alter_table;
	ObjMediation_hook = test_obj_mediation;
	SyncMacSession_hook = test_sync_session;
	MacCheckRowAfterTriggers_hook = test_row_after_triggers;
	MacHideRowValues_hook = test_hide_row_values;

	Scrypt_Init_hook = test_init;
	Scrypt_loadfuncs_hook = test_loadfuncs;
	Scrypt_ECBlock_hook = test_ecblock;
	Scrypt_DEBlock_hook = test_deblock;
	Scrypt_ECItem_hook = test_ecitem;
	Scrypt_DEItem_hook = test_deitem;
	Scrypt_GetItemlen_hook = test_itemlen;
	Scrypt_SetEncrypted_hook = test_set_encrypted;
	Scrypt_InitSetEncryptOpt_hook = test_init_opt;
	Scrypt_Gettspkey_hook = test_gettspkey;
	Scrypt_DectspXlog_hook = test_dectspxlog;
	Scrypt_EnctspXlog_hook = test_enctspxlog;
	Scrypt_AtExec_FlushKeryingFile_hook = test_flush_keyring;
	Scrypt_AtExec_EnccolPending_hook = test_enccol_pending;
	Scrypt_FreePendinglist_hook = test_free_pending;
	ScryptCloseEncryptDevice_hook = test_close_device;
	Scrypt_AlterSystemSetConfigFile_hook = test_alter_system;
	Scrypt_columnredo_hook = test_column_redo;
	Tablespace_isencrypt_hook = test_tablespace_isencrypt;
	Tabcol_isencrypt_hook = test_tabcol_isencrypt;
	Column_isencrypt_hook = test_column_isencrypt;
	KeyringTspNum_hook = test_keyring_tsp_num;

	user_level_encrypt_create_hook = test_ule_create_user;
	user_level_encrypt_drop_hook = test_ule_drop_user;
	heap_create_ule_hook = test_heap_create;
	storage_drop_ule_hook = test_storage_drop;
	ULE_isencrypt_hook = test_ule_isencrypt;
	ULE_rel_accessible_hook = test_rel_accessible;
	ULE_AT_ChangeOwner_hook = test_change_owner;
	user_ule_redo_hook = test_user_redo;
	rel_ule_redo_hook = test_rel_redo;
	ULE_xact_redo_hook = test_xact_redo;
	ULE_redo_running_hook = test_redo_running;
	AtEOXact_ULE_hook = test_eoxact;
	AtEOXUpdateKeyFile_ULE_hook = test_update_keyfile;

	/* Saved before the pointer is overwritten; in the opposite order test_range_function would
	   find itself as the previous hook and recurse without end. This is the only hook chained, the
	   others simply being replaced. */
	prev_range_function_hook = preTransformRangeFunction_hook;
	preTransformRangeFunction_hook = test_range_function;
}

/* ---------------- SQL functions ---------------- */

Datum
quorlen_hook_test_calls(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	List	   *taken = calls;
	ListCell   *lc;

	/* Detached first, so each line is returned once and anything recorded while the result is
	   built waits in a new list for the next call. */
	calls = NIL;
	InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
	foreach(lc, taken)
	{
		Datum		value = CStringGetTextDatum((char *) lfirst(lc));
		bool		isnull = false;

		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, &value, &isnull);
	}
	/* The tuplestore holds its own copies of the rows, so the strings and the list can be freed
	   here; being in TopMemoryContext, they would otherwise stay until the session ends. */
	list_free_deep(taken);
	return (Datum) 0;
}

Datum
quorlen_hook_test_key_record(PG_FUNCTION_ARGS)
{
	int32		rmgr = PG_GETARG_INT32(0);
	int32		info = PG_GETARG_INT32(1);
	bytea	   *data = PG_GETARG_BYTEA_PP(2);
	XLogRecPtr	lsn;

	if (rmgr < QUORLEN_RMGR_TABLESPACE_KEY || rmgr > QUORLEN_RMGR_ULE_RELATION)
		elog(ERROR, "not a key resource manager: %d", rmgr);
	/* The low four bits are reserved for the WAL code, so 0x10 is accepted and 0x18 is not.
	   Checking here gives an ordinary error before any record is begun. */
	if (info < 0 || info > 0xF0 || (info & XLR_INFO_MASK) != 0)
		elog(ERROR, "invalid info byte: %d", info);
	XLogBeginInsert();
	/* The argument may have a short varlena header, so its data and length are read with the _ANY
	   macros. */
	XLogRegisterData(VARDATA_ANY(data), VARSIZE_ANY_EXHDR(data));
	lsn = XLogInsert((RmgrId) rmgr, (uint8) info);
	/* Forces the record to disk before its position is returned, so a crash right afterwards still
	   finds it in the WAL. */
	XLogFlush(lsn);
	PG_RETURN_LSN(lsn);
}

Datum
quorlen_hook_test_page_calls(PG_FUNCTION_ARGS)
{
	TupleDesc	desc;
	Datum		values[3];
	bool		nulls[3] = {false, false, false};

	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	values[0] = Int64GetDatum(pages_enciphered);
	values[1] = Int64GetDatum(pages_deciphered);
	values[2] = BoolGetDatum(library_bound);
	/* The descriptor must be blessed before the tuple can be returned as a composite Datum, since
	   that registers the row type for readers to look up. */
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), values, nulls)));
}
