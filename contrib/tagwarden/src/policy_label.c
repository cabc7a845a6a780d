/*
 * policy_label.c
 *	  Security labels: the in-memory value, its text form, dominance and
 *	  merge, privilege texts, the administration of labels, and the
 *	  row-mediation and label-conversion functions that rewritten queries
 *	  and the labelled COPY call for every row.
 *
 * A label is a level and a set of compartments of one policy.  Its text is
 * the level name, ":", and the compartment names separated by ",".
 */
#include "postgres.h"

#include <ctype.h>

#include "fmgr.h"
#include "lib/stringinfo.h"
#include "storage/lmgr.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

#include "tagwarden.h"

/* Turns label text into a MacLabel and back, compares and combines such values, and answers from
   session masks whether a row may be read or written. Text enters through CStringToMACLabel, which
   resolves names to ids within one policy, and get_label_id then finds the stored label with that
   level and set. Administration follows a fixed order: permission, arguments, policy and its lock,
   parsing, a check for an equal existing label, and only then the catalog change. The mediation
   functions parse nothing: they take a policy oid and a label id and test bits of a looked-up
   mask. Failures are raised as errors, except that a refused read is a plain false. */
PG_FUNCTION_INFO_V1(ReadMediation);
PG_FUNCTION_INFO_V1(WriteMediation);
PG_FUNCTION_INFO_V1(LabelInsertCheck);
PG_FUNCTION_INFO_V1(LabelUpdateCheck);
PG_FUNCTION_INFO_V1(LabelToChar);
PG_FUNCTION_INFO_V1(CharToLabel);
PG_FUNCTION_INFO_V1(CreateLabel);
PG_FUNCTION_INFO_V1(DropLabelById);
PG_FUNCTION_INFO_V1(DropLabelByName);
PG_FUNCTION_INFO_V1(AlterLabelById);
PG_FUNCTION_INFO_V1(AlterLabelByName);

/* Both macros need fcinfo in scope. ARG yields a zero Datum for a null argument, so it has to
   travel with ARG_ISNULL, which tells the Check...Arg functions that the value means nothing. */
#define ARG_ISNULL(n)	PG_ARGISNULL(n)
#define ARG(n)			(PG_ARGISNULL(n) ? (Datum) 0 : PG_GETARG_DATUM(n))

static void
raise_syntax(const char *message) pg_attribute_noreturn();

/* The message goes through "%s" because callers build it from user-supplied names, and a "%" in
   one of them must not be read as a format. Control does not come back, so callers carry on
   without an else. */
static void
raise_syntax(const char *message)
{
	ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s", message)));
}

/* errors of the label, level and compartment parsers */
static void
raise_name(const char *message) pg_attribute_noreturn();

static void
raise_name(const char *message)
{
	ereport(ERROR, (errcode(ERRCODE_INVALID_NAME), errmsg("%s", message)));
}

/* ----------------------------------------------------------------
 * Values
 * ----------------------------------------------------------------
 */
MacLabel *
make_mac_label(int16 level, const Bitmapset *comps)
{
	/* The compartment set is copied, so the new label shares no memory with the caller's set and
	   free_mac_label can release both parts. */
	MacLabel   *label = palloc(sizeof(MacLabel));

	label->level = level;
	label->comps = bms_copy(comps);
	return label;
}

MacLabel *
copy_mac_label(const MacLabel *label)
{
	if (label == NULL)
		return NULL;
	return make_mac_label(label->level, label->comps);
}

void
free_mac_label(MacLabel *label)
{
	/* NULL is accepted. The compartment set is freed along with the struct, so a label passed here
	   must own its set, as the ones built by make_mac_label, merge_label and CStringToMACLabel do. */
	if (label == NULL)
		return;
	bms_free(label->comps);
	pfree(label);
}

/* bms_is_subset treats NULL as the empty set, as labels do */
int
compare_mac_label(const MacLabel *a, const MacLabel *b)
{
	/* The same pointer on both sides, two NULLs included, counts as equal; otherwise both labels
	   must be non-NULL, since they are dereferenced next. */
	if (a == b)
		return MAC_LABEL_EQUAL;
	/* A higher level alone is not enough. Level 3 with {1,2} dominates level 2 with {1}, but is
	   incomparable with level 2 with {3}, because compartment 3 is missing from the higher label. */
	if (a->level > b->level)
		return bms_is_subset(b->comps, a->comps) ? MAC_LABEL_DOMINATES : MAC_LABEL_INCOMPARABLE;
	if (a->level < b->level)
		return bms_is_subset(a->comps, b->comps) ? MAC_LABEL_DOMINATED : MAC_LABEL_INCOMPARABLE;
	/* Equality has to be tested before the subsets: equal sets are subsets of each other and would
	   otherwise be reported as dominating. */
	if (bms_equal(a->comps, b->comps))
		return MAC_LABEL_EQUAL;
	if (bms_is_subset(b->comps, a->comps))
		return MAC_LABEL_DOMINATES;
	if (bms_is_subset(a->comps, b->comps))
		return MAC_LABEL_DOMINATED;
	return MAC_LABEL_INCOMPARABLE;
}

bool
dominates(const MacLabel *a, const MacLabel *b)
{
	/* Incomparable labels give false in both directions, so a false result does not mean that b
	   dominates a. */
	int			r = compare_mac_label(a, b);

	return r == MAC_LABEL_EQUAL || r == MAC_LABEL_DOMINATES;
}

bool
strictly_dominates(const MacLabel *a, const MacLabel *b)
{
	return compare_mac_label(a, b) == MAC_LABEL_DOMINATES;
}

bool
dominated_by(const MacLabel *a, const MacLabel *b)
{
	return dominates(b, a);
}

bool
strictly_dominated_by(const MacLabel *a, const MacLabel *b)
{
	return strictly_dominates(b, a);
}

/* a new label; the inputs stay as they are */
MacLabel *
merge_label(const MacLabel *a, const MacLabel *b, int option)
{
	MacLabel   *result;

	/* Only zero is rejected here. Without the higher-level bit the lower level is taken, and
	   without a set bit the compartments end up empty. */
	if (option == 0)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("invalid merge label option: %d", option)));
	result = palloc(sizeof(MacLabel));
	if (option & MAC_MERGE_HIGHER_LEVEL)
		result->level = Max(a->level, b->level);
	else
		result->level = Min(a->level, b->level);
	/* The first matching bit wins when several are set. For a = level 3 {1,2} and b = level 5
	   {2,3}, higher level with intersect gives 5 {2}, while difference without the higher-level
	   bit gives 3 {1}; difference is the one choice where the order of a and b matters for the
	   set. */
	if (option & MAC_MERGE_UNION)
		result->comps = bms_union(a->comps, b->comps);
	else if (option & MAC_MERGE_INTERSECT)
		result->comps = bms_intersect(a->comps, b->comps);
	else if (option & MAC_MERGE_DIFFERENCE)
		result->comps = bms_difference(a->comps, b->comps);
	else
		result->comps = NULL;
	return result;
}

/* ----------------------------------------------------------------
 * Parsing
 * ----------------------------------------------------------------
 */

/*
 * Reads the level name at the start of text; *endp is left at the ":" or
 * the end that must follow it.
 */
static int16
deparse_label_level(Oid policyid, const char *text, const char **endp)
{
	char	   *name;
	int16		id;

	SplitOneIdentifierString(text, endp, &name, true);
	if (**endp != ':' && **endp != '\0')
		raise_name("label format is invalid near or at the level name");
	id = get_level_id(policyid, name);
	/* An id outside the valid range is how an unknown name shows up, so the lookup result must be
	   tested before it is used as a level. */
	if (id < MAC_MIN_LEVEL_ID || id > MAC_MAX_LEVEL_ID)
		raise_name(psprintf("level \"%s\" does not exist in policy \"%s\"",
							name, get_policy_name(policyid)));
	pfree(name);
	return id;
}

/*
 * Reads a compartment list ("a,b,c", a trailing "," accepted, nothing at
 * all for the empty set); *endp is left where reading stopped.
 */
static Bitmapset *
deparse_label_comps(Oid policyid, const char *text, const char **endp)
{
	Bitmapset  *set = NULL;
	const char *p = text;

	/* For "a,b," the loop reads a, steps over the comma, reads b, steps over the last comma and
	   finds the end, which is why a trailing comma passes. An empty text never enters the loop and
	   leaves the set NULL, the empty set. */
	while (*p != '\0')
	{
		char	   *name;
		int16		id;

		SplitOneIdentifierString(p, &p, &name, true);
		if (*p != ',' && *p != '\0')
			raise_name("label format is invalid near or at the compartment name");
		id = get_compartment_id(policyid, name);
		if (id < MAC_MIN_COMP_ID || id > MAC_MAX_COMP_ID)
			raise_name(psprintf("compartment \"%s\" does not exist in policy \"%s\"",
								name, get_policy_name(policyid)));
		/* bms_add_member would silently absorb a repeated compartment, so "a,a" has to be caught
		   before the add. */
		if (bms_is_member(id, set))
			raise_name(psprintf("compartment \"%s\" already exists in label", name));
		set = bms_add_member(set, id);
		pfree(name);
		if (*p == ',')
			p++;
	}
	*endp = p;
	return set;
}

MacLabel *
CStringToMACLabel(Oid policyid, const char *text)
{
	/* Zeroed memory matters: when the text ends after the level name, the label is returned with
	   comps still NULL, meaning no compartments. */
	MacLabel   *label = palloc0(sizeof(MacLabel));
	const char *p;

	label->level = deparse_label_level(policyid, text, &p);
	if (*p == '\0')
		return label;
	p++;						/* the ":" */
	label->comps = deparse_label_comps(policyid, p, &p);
	if (*p != '\0')
		raise_name(psprintf("invalid label string \"%s\"", text));
	return label;
}

uint16
CStringToMACLevel(Oid policyid, const char *text)
{
	const char *p;
	int16		id = deparse_label_level(policyid, text, &p);

	/* A level name must stand alone here, so even a bare trailing ":" that CStringToMACLabel would
	   accept is refused. */
	if (*p != '\0')
		raise_name(psprintf("invalid level string \"%s\"", text));
	return (uint16) id;
}

Bitmapset *
CStringToMACComp(Oid policyid, const char *text)
{
	const char *p;
	Bitmapset  *set = deparse_label_comps(policyid, text, &p);

	if (*p != '\0')
		raise_name(psprintf("invalid compartments string \"%s\"", text));
	return set;
}

/* ----------------------------------------------------------------
 * Printing
 * ----------------------------------------------------------------
 */

/*
 * A stored name as the parser reads it back: as it is when it reads back
 * unquoted (no upper-case letter, no character outside names), else in
 * double quotes with inner quotes doubled, so that the printed text of a
 * label always parses to the same label.
 */
static void
append_name(StringInfo out, const char *name)
{
	const char *p;
	/* The first character is held to a narrower rule than the rest: digits and "$" may follow but
	   not lead. So a1 is printed as it is, while 1a and an empty name are quoted. Bytes from 0x80
	   up count as name characters, which keeps multibyte names unquoted. */
	bool		plain = name[0] != '\0' &&
		((unsigned char) name[0] >= 0x80 || islower((unsigned char) name[0]) ||
		 name[0] == '_');

	for (p = name; plain && *p; p++)
	{
		unsigned char c = (unsigned char) *p;

		plain = c >= 0x80 || islower(c) || isdigit(c) || c == '_' || c == '$';
	}
	if (plain)
	{
		appendStringInfoString(out, name);
		return;
	}
	appendStringInfoChar(out, '"');
	for (p = name; *p; p++)
	{
		/* An inner quote is written twice, so the name He"y is printed as "He""y". */
		if (*p == '"')
			appendStringInfoChar(out, '"');
		appendStringInfoChar(out, *p);
	}
	appendStringInfoChar(out, '"');
}

char *
MacLabelToCString(Oid policyid, const MacLabel *label)
{
	StringInfoData out;
	int			member = -1;
	bool		first = true;

	initStringInfo(&out);
	append_name(&out, get_level_name(policyid, label->level));
	/* The ":" is written even when no compartments follow; the parser takes "name:" as a label
	   with the empty set. */
	appendStringInfoChar(&out, ':');
	/* Starting from -1, bms_next_member walks the set in ascending id order and goes negative at
	   the end. Compartments are therefore printed by id, not in the order in which they were
	   typed. */
	while ((member = bms_next_member(label->comps, member)) >= 0)
	{
		if (!first)
			appendStringInfoChar(&out, ',');
		append_name(&out, get_compartment_name(policyid, (int16) member));
		first = false;
	}
	return out.data;
}

char *
label_to_char(int32 labelid)
{
	MacLabel   *label = get_label_by_id(labelid);

	if (label == NULL)
		raise_syntax(psprintf("label id %d does not exist", labelid));
	return MacLabelToCString(get_label_policy_id(labelid), label);
}

int32
char_to_label(const char *policyname, const char *text)
{
	/* The share lock conflicts with the exclusive lock that CreateLabel, DropLabelById and
	   AlterLabelById request on the policy, yet lets conversions run side by side. It is requested
	   before any name is resolved. */
	Oid			policyid = LockPolicyByName(policyname, AccessShareLock);
	MacLabel   *label;
	int32		id;

	label = CStringToMACLabel(policyid, text);
	/* The search uses the parsed value rather than the text, so "x:a,b" and "x:b,a" lead to the
	   same label. */
	id = get_label_id(policyid, label);
	if (id < MAC_MIN_LABEL_ID || id > MAC_MAX_LABEL_ID)
		raise_syntax(psprintf("label \"%s\" does not exist", text));
	free_mac_label(label);
	return id;
}

/* ----------------------------------------------------------------
 * Privilege texts
 * ----------------------------------------------------------------
 */
typedef struct PrivWord
{
	const char *word;
	int16		bit;
} PrivWord;

/* Used for both printing and parsing. The parser takes the first entry whose word is a prefix of
   the input, so no word may be a prefix of a later one: a "WRITE" placed before "WRITEUP" would
   match first and then fail on the remaining "UP". */
static const PrivWord priv_words[] = {
	{"READ", MAC_PRIV_READ},
	{"FULL", MAC_PRIV_FULL},
	{"WRITEUP", MAC_PRIV_WRITEUP},
	{"WRITEDOWN", MAC_PRIV_WRITEDOWN},
	{"WRITEACROSS", MAC_PRIV_WRITEACROSS},
};

char *
MacPrivsToCstringPrivs(int16 privs)
{
	StringInfoData out;
	size_t		i;

	initStringInfo(&out);
	for (i = 0; i < lengthof(priv_words); i++)
	{
		/* Words come out in table order, and a value with none of these bits gives an empty
		   string. */
		if (privs & priv_words[i].bit)
			appendStringInfo(&out, "%s%s", out.len > 0 ? "," : "", priv_words[i].word);
	}
	return out.data;
}

static void
raise_privs(const char *rest) pg_attribute_noreturn();

static void
raise_privs(const char *rest)
{
	ereport(ERROR,
			(errcode(ERRCODE_SYNTAX_ERROR),
			 errmsg("invalid privilege string near or at: %s", rest)));
}

/* words matched by prefix, without regard to case; repeats are accepted */
int16
MacPrivsCstringToPrivs(const char *text)
{
	const char *p = text;
	int16		privs = 0;

	if (text == NULL || *text == '\0')
		return 0;
	for (;;)
	{
		const PrivWord *match = NULL;
		size_t		i;

		for (i = 0; i < lengthof(priv_words); i++)
		{
			if (pg_strncasecmp(p, priv_words[i].word, strlen(priv_words[i].word)) == 0)
			{
				match = &priv_words[i];
				break;
			}
		}
		if (match == NULL)
			raise_privs(p);
		privs |= match->bit;
		p += strlen(match->word);
		/* The prefix match must end at a word boundary: "READER" matches READ and is refused here
		   at "ER". Blanks are not skipped, so "READ, FULL" fails on the next round at " FULL". */
		if (*p != ',' && *p != '\0')
			raise_privs(p);
		/* Looking one character ahead accepts a single trailing comma, as in "READ,". In
		   "READ,,FULL" the loop goes on, finds no word at ",FULL" and raises. */
		if (*p == '\0' || p[1] == '\0')
			break;
		p++;
	}
	return privs;
}

/* ----------------------------------------------------------------
 * Label administration
 * ----------------------------------------------------------------
 */
static void
refuse_existing_value(Oid policyid, const MacLabel *label, const char *text)
{
	/* Looks for an equal level and compartment set in the same policy, where zero means none. The
	   text serves only the message. */
	if (get_label_id(policyid, label) != 0)
		raise_syntax(psprintf("label \"%s\" already exists", text));
}

Datum
CreateLabel(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	char	   *text;
	int32		id;
	Oid			policyid;
	MacLabel   *label;

	MacPermissionCheck("create label");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	text = CheckLabelStrArg(ARG_ISNULL(1), ARG(1));
	id = CheckLabelIdArg(ARG_ISNULL(2), ARG(2));
	policyid = LockPolicyByName(policyname, AccessExclusiveLock);

	/* The id is checked without regard to the policy, so an id taken in one policy cannot be
	   reused in another. The check comes after the exclusive lock is requested. */
	if (label_id_exists(id))
		raise_syntax(psprintf("label id %d has already been used", id));
	label = CStringToMACLabel(policyid, text);
	refuse_existing_value(policyid, label, text);
	InsertLabelTuple(id, policyid, label->level, label->comps);
	PG_RETURN_VOID();
}

Datum
DropLabelById(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	int32		id;
	Oid			policyid;

	MacPermissionCheck("drop label");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	id = CheckLabelIdArg(ARG_ISNULL(1), ARG(1));
	policyid = LockPolicyByName(policyname, AccessExclusiveLock);

	/* An id that belongs to another policy is refused too, so naming the wrong policy cannot
	   remove its label. */
	if (get_label_policy_id(id) != policyid)
		raise_syntax(psprintf("label id %d does not exist in policy \"%s\"", id, policyname));
	RemoveLabelById(id);
	PG_RETURN_VOID();
}

Datum
DropLabelByName(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	char	   *text;

	MacPermissionCheck("drop label");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	text = CheckLabelStrArg(ARG_ISNULL(1), ARG(1));
	/* char_to_label raises for an unknown policy or label, so the removal is reached only with an
	   id that was found. */
	RemoveLabelById(char_to_label(policyname, text));
	PG_RETURN_VOID();
}

Datum
AlterLabelById(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	int32		id;
	char	   *text;
	Oid			policyid;
	MacLabel   *label;

	MacPermissionCheck("alter label");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	id = CheckLabelIdArg(ARG_ISNULL(1), ARG(1));
	text = CheckLabelStrArg(ARG_ISNULL(2), ARG(2));
	policyid = LockPolicyByName(policyname, AccessExclusiveLock);

	if (!label_id_exists(id))
		raise_syntax(psprintf("label id %d does not exist", id));
	if (get_label_policy_id(id) != policyid)
		raise_syntax(psprintf("label id %d does not exist in policy \"%s\" ", id, policyname));
	label = CStringToMACLabel(policyid, text);
	/* The label being altered is not exempt: setting it to the value it already has raises
	   "already exists". */
	refuse_existing_value(policyid, label, text);
	/* The id stays and only its level and compartments change, so whatever refers to the label by
	   id takes on the new meaning. */
	AlterLabelTuple(id, label->level, label->comps);
	PG_RETURN_VOID();
}

Datum
AlterLabelByName(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	char	   *oldtext;
	char	   *newtext;
	int32		id;
	Oid			policyid;
	MacLabel   *label;

	MacPermissionCheck("alter label");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	oldtext = CheckLabelStrArg(ARG_ISNULL(1), ARG(1));
	newtext = CheckLabelStrArg(ARG_ISNULL(2), ARG(2));
	id = char_to_label(policyname, oldtext);
	policyid = get_label_policy_id(id);
	label = CStringToMACLabel(policyid, newtext);
	refuse_existing_value(policyid, label, newtext);
	AlterLabelTuple(id, label->level, label->comps);
	PG_RETURN_VOID();
}

/* ----------------------------------------------------------------
 * Row mediation: the answers come from the session's masks
 * ----------------------------------------------------------------
 */
static Oid
mediation_policy(FunctionCallInfo fcinfo, const char *message)
{
	/* The SQL functions that call this must not be declared STRICT: the server would then return
	   NULL for any null argument without running them, and neither this test nor the handling of a
	   null label would happen. */
	if (PG_ARGISNULL(0) || PG_GETARG_OID(0) == InvalidOid)
		raise_syntax(message);
	return PG_GETARG_OID(0);
}

#define WRITE_POLICY_MESSAGE "write access failed due to invaild policy id"

Datum
ReadMediation(PG_FUNCTION_ARGS)
{
	Oid			policyid = mediation_policy(fcinfo, "read access failed due to invaild policy id");
	bool		isnull = PG_ARGISNULL(1);
	/* The 0 only fills the slot when the label is null; the isnull flag is what tells the lookup
	   that the row has no label. */
	int32		mask = LookupLabelAccessResults(policyid, isnull,
												isnull ? 0 : PG_GETARG_INT32(1));

	/* A refused read gives false instead of an error, so it can serve as a row filter. */
	PG_RETURN_BOOL((mask & MAC_ACCESS_READ) != 0);
}

Datum
WriteMediation(PG_FUNCTION_ARGS)
{
	Oid			policyid = mediation_policy(fcinfo, WRITE_POLICY_MESSAGE);
	bool		isnull = PG_ARGISNULL(1);
	int32		mask = LookupLabelAccessResults(policyid, isnull,
												isnull ? 0 : PG_GETARG_INT32(1));

	/* Unlike ReadMediation, a refusal here stops the whole statement; the function returns true or
	   does not return. */
	if ((mask & MAC_ACCESS_WRITE) == 0)
		raise_syntax(psprintf("unauthorized write access for policy %s",
							  get_policy_name(policyid)));
	PG_RETURN_BOOL(true);
}

Datum
LabelInsertCheck(PG_FUNCTION_ARGS)
{
	Oid			policyid = mediation_policy(fcinfo, WRITE_POLICY_MESSAGE);
	bool		isnull = PG_ARGISNULL(1);
	int32		id = isnull ? 0 : PG_GETARG_INT32(1);

	if ((LookupLabelInsertResults(policyid, isnull, id) & MAC_ACCESS_INSERT) == 0)
		raise_syntax("label insert check failed due to invalid new label");
	/* The checked label is handed back unchanged, null included, so the call can stand where the
	   label value itself would. */
	if (isnull)
		PG_RETURN_NULL();
	PG_RETURN_INT32(id);
}

Datum
LabelUpdateCheck(PG_FUNCTION_ARGS)
{
	Oid			policyid = mediation_policy(fcinfo, WRITE_POLICY_MESSAGE);
	bool		oldnull = PG_ARGISNULL(1);
	bool		newnull = PG_ARGISNULL(2);
	int32		oldid = oldnull ? 0 : PG_GETARG_INT32(1);
	int32		newid = newnull ? 0 : PG_GETARG_INT32(2);
	int32		mask = LookupLabelUpdateResults(policyid, oldnull, oldid, newnull, newid);

	/* Both bits must be present. A mask with only the level bit is nonzero, yet it fails the
	   comparison and the update is refused. */
	if ((mask & (MAC_UPDATE_LEVEL | MAC_UPDATE_COMPS)) != (MAC_UPDATE_LEVEL | MAC_UPDATE_COMPS))
		raise_syntax("label update check failed");
	if (newnull)
		PG_RETURN_NULL();
	PG_RETURN_INT32(newid);
}

/* ----------------------------------------------------------------
 * Conversions
 * ----------------------------------------------------------------
 */
Datum
LabelToChar(PG_FUNCTION_ARGS)
{
	int32		id = CheckLabelIdArg(ARG_ISNULL(0), ARG(0));
	char	   *text = label_to_char(id);

	/* varcharin builds the varchar result; a type modifier of -1 means no length limit, so a long
	   label is not cut or rejected. */
	PG_RETURN_DATUM(DirectFunctionCall3(varcharin, CStringGetDatum(text),
										ObjectIdGetDatum(InvalidOid), Int32GetDatum(-1)));
}

Datum
CharToLabel(PG_FUNCTION_ARGS)
{
	char	   *policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	char	   *text = CheckLabelStrArg(ARG_ISNULL(1), ARG(1));

	PG_RETURN_INT32(char_to_label(policyname, text));
}
