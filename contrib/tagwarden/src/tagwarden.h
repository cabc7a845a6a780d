/*
 * tagwarden.h
 *	  Mandatory access control by row labels: the module's shared state,
 *	  catalog layout and the routines its source files share.
 */
#ifndef TAGWARDEN_H
#define TAGWARDEN_H

#include "postgres.h"

#include "fmgr.h"
#include "nodes/bitmapset.h"
#include "nodes/pg_list.h"
#include "access/attnum.h"
#include "storage/lockdefs.h"
#include "utils/relcache.h"
#include "nodes/parsenodes.h"

/* ----------------------------------------------------------------
 * Names
 * ----------------------------------------------------------------
 */
#define MAC_EXTENSION_NAME		"tagwarden"
/* InitMacObjectIds looks up every catalog table and function in this schema. A missing table or
   function only makes it return false, but a missing schema raises an error there, since
   get_namespace_oid is called with missing_ok false. */
#define MAC_SCHEMA_NAME			"tagwarden"
#define MAC_POLICY_OID_SEQ_NAME	"tagwarden_policy_oid_seq"
/* Adjacent string literals are joined at compile time, so this expands to
   "tagwarden.tagwarden_policy_oid_seq"; it works only while both parts stay literals. */
#define MAC_POLICY_OID_SEQ		MAC_SCHEMA_NAME "." MAC_POLICY_OID_SEQ_NAME

/* the four texts passed through the message catalogue */
#define MAC_TEXTDOMAIN			"tagwarden"
#define MAC_(text)				dgettext(MAC_TEXTDOMAIN, (text))

/* level, compartment and label id ranges */
#define MAC_MIN_LEVEL_ID		1
/* Level and compartment ids travel as int16, whose largest value is 32767, so this bound could not
   be raised beyond that without changing the types. */
#define MAC_MAX_LEVEL_ID		9999
#define MAC_MIN_COMP_ID			1
/* Compartment ids are also members of a Bitmapset, whose size follows its highest member: with
   64-bit words, a set that holds only 9999 still takes 157 words, or 1256 bytes. */
#define MAC_MAX_COMP_ID			9999
#define MAC_MIN_LABEL_ID		1
/* Far beyond int16, so label ids are int32 wherever they are passed or stored in a struct. */
#define MAC_MAX_LABEL_ID		99999999

/* characters (not bytes) allowed in label, compartment and privilege texts */
#define MAC_MAX_STRING_CHARS	4000

/* ----------------------------------------------------------------
 * Catalog tables (schema tagwarden): column positions
 * ----------------------------------------------------------------
 */
#define Anum_mac_policy_oid				1
/* Positions count from 1, as the server numbers attributes, while the value and null arrays used
   to form a tuple count from 0: column 5 of a row is element 4. They must follow the column order
   of the tables themselves, or a read would take the wrong column. */
#define Anum_mac_policy_name			2
#define Anum_mac_policy_col_name		3
#define Anum_mac_policy_col_hidden		4
#define Anum_mac_policy_enable			5
#define Natts_mac_policy				5

/* tagwarden_level and tagwarden_compartment share their layout */
#define Anum_mac_level_policy_oid		1
#define Anum_mac_level_id				2
#define Anum_mac_level_name				3
#define Anum_mac_level_alias			4
/* One count serves both tables, so a column added to only one of them would need macros of its
   own. */
#define Natts_mac_level					4

#define Anum_mac_label_id				1
#define Anum_mac_label_policy_oid		2
#define Anum_mac_label_level			3
#define Anum_mac_label_comps			4
#define Anum_mac_label_reserved			5
#define Natts_mac_label					5

#define Anum_mac_enforcement_policy_oid 1
#define Anum_mac_enforcement_relation_oid 2
/* A single row in this table is enough for Policy_Check_Drop_Extension to refuse DROP EXTENSION
   while access control is active. */
#define Natts_mac_enforcement			2

#define Anum_mac_user_user_oid			1
#define Anum_mac_user_policy_oid		2
#define Anum_mac_user_privileges		3
/* Columns 4 to 12 come in the same order as the fields of MacUserAccess. The user, policy and
   privileges in columns 1 to 3 are not in that struct. */
#define Anum_mac_user_max_level			4
#define Anum_mac_user_min_write_level	5
#define Anum_mac_user_def_level			6
#define Anum_mac_user_row_level			7
#define Anum_mac_user_max_read_comps	8
#define Anum_mac_user_max_write_comps	9
#define Anum_mac_user_def_comps			10
#define Anum_mac_user_row_comps			11
#define Anum_mac_user_min_write_comps	12
/* Adding a level or compartment set to an authorization means changing this count, the positions
   above and MacUserAccess together. */
#define Natts_mac_user					12

#define Anum_mac_obj_policy_oid			1
#define Anum_mac_obj_policy_name		2
#define Anum_mac_obj_type				3
#define Anum_mac_obj_schema_oid			4
#define Anum_mac_obj_oid				5
#define Anum_mac_obj_label_id			6
#define Natts_mac_obj					6

/* ----------------------------------------------------------------
 * In-memory values shared with the label and session code
 * ----------------------------------------------------------------
 */
typedef struct MacLabel
{
	int16		level;
	/* Assigning one MacLabel to another copies only this pointer, so both would then share one
	   set; an independent label needs a copy of the set as well. */
	Bitmapset  *comps;			/* NULL and empty mean the same */
} MacLabel;

/* The levels and compartment sets of a user's authorization. The privilege bits are kept apart:
   InsertUserAccessTuple and UpdateUserAccessTuple take them as a separate argument. */
typedef struct MacUserAccess
{
	int16		max_level;
	int16		min_write_level;
	int16		def_level;
	int16		row_level;
	Bitmapset  *max_read_comps;
	Bitmapset  *max_write_comps;
	Bitmapset  *def_comps;
	Bitmapset  *row_comps;
	Bitmapset  *min_write_comps;
} MacUserAccess;

/* one label of a policy as the catalog holds it */
typedef struct MacPolicyLabel
{
	int32		id;
	MacLabel	label;
} MacPolicyLabel;

/* compare_mac_label results */
#define MAC_LABEL_INCOMPARABLE	0
/* The results are codes, not a sign as from strcmp: zero means incomparable, so a test for a zero
   result does not test for equality. Swapping the arguments turns MAC_LABEL_DOMINATES into
   MAC_LABEL_DOMINATED and leaves the other two unchanged. */
#define MAC_LABEL_EQUAL			1
#define MAC_LABEL_DOMINATES		2	/* a strictly dominates b */
#define MAC_LABEL_DOMINATED		3	/* a is strictly dominated by b */

/* merge_label options: level, then the first compartment rule set */
#define MAC_MERGE_HIGHER_LEVEL	0x01
/* A compartment rule is combined with the level bit: 0x01 | 0x04 = 0x05 asks for the higher level
   and the union of the compartments. */
#define MAC_MERGE_UNION			0x04
#define MAC_MERGE_INTERSECT		0x08
#define MAC_MERGE_DIFFERENCE	0x10
/* Written in decimal: 10 is 0x0A, which has the MAC_MERGE_INTERSECT bit (0x08) set, the bit 0x02
   besides, and MAC_MERGE_HIGHER_LEVEL clear. */
#define MAC_MERGE_LOWER_COMMON	10	/* lower level, common compartments */

/* privilege bits of a user authorization */
#define MAC_PRIV_READ			0x01
/* Policy_Check_Truncate tests this bit alone, for each policy on the table. A session user with
   the four other bits, 0x1D, is still refused, since 0x1D & 0x02 is 0. */
#define MAC_PRIV_FULL			0x02
#define MAC_PRIV_WRITEUP		0x04
#define MAC_PRIV_WRITEDOWN		0x08
#define MAC_PRIV_WRITEACROSS	0x10

/* access mask bits, one mask per label */
#define MAC_ACCESS_READ			0x01
#define MAC_ACCESS_READ_PRIV	0x02
#define MAC_ACCESS_WRITE		0x04
#define MAC_ACCESS_WRITE_FULL	0x08
#define MAC_ACCESS_INSERT		0x10
#define MAC_ACCESS_INSERT_FULL	0x20
#define MAC_ACCESS_READ_BY_READ 0x40
/* This fills the low byte, and the update bits start at 0x100. The two groups do not overlap, so a
   further access bit would have to go above 0x4000. */
#define MAC_ACCESS_FULL_USED	0x80

/* update mask bits, per pair of old and new label */
#define MAC_UPDATE_LEVEL		0x100
#define MAC_UPDATE_LEVEL_PRIV	0x200
#define MAC_UPDATE_COMPS		0x400
#define MAC_UPDATE_COMPS_PRIV	0x800
#define MAC_UPDATE_WRITEUP		0x1000
#define MAC_UPDATE_WRITEDOWN	0x2000
/* The seven update bits together make 0x7F00, well inside the int32 that LookupLabelUpdateResults
   returns. The next free bit, 0x8000, would no longer fit a positive int16. */
#define MAC_UPDATE_WRITEACROSS	0x4000

/* ----------------------------------------------------------------
 * Module state (tagwarden.c)
 * ----------------------------------------------------------------
 */
extern PGDLLEXPORT bool Enable_mac;
extern PGDLLEXPORT bool MacNeedToCheckPermisition;
/* While this is true MacActivationState answers MAC_OFF, so each way out of CREATE EXTENSION has
   to clear it: the closing call of MacCreateExtensionProcess, the end of the transaction, or the
   abort of the subtransaction that set it. */
extern PGDLLEXPORT bool MacCreateTagwardenExtension;
/* Set once in _PG_init, before the hooks are filled; it stays false when the library is loaded
   later, for example by LOAD. */
extern bool MacLoadedAtStart;

/* These oids are dependable only after MacActivationState has returned MAC_ON in this process.
   They start as InvalidOid, return to it when the setting is turned off, and may be partly filled
   after a failed load, since InitMacObjectIds stops at the first missing name. A new catalog table
   needs an entry in mac_tables, through which both the load and the reset work. */
extern PGDLLEXPORT Oid MacPolicyRelationId;
extern PGDLLEXPORT Oid MacLevelRelationId;
extern PGDLLEXPORT Oid MacCompartmentRelationId;
extern PGDLLEXPORT Oid MacLabelRelationId;
extern PGDLLEXPORT Oid MacPolicyEnforcementRelationId;
extern PGDLLEXPORT Oid MacPolicyUserRelationId;
extern PGDLLEXPORT Oid MacObjRelationId;

/* Filled through mac_functions by name alone, whatever the argument types. The names should stay
   unique in the schema, as with an overload the cached oid would depend on the order of the
   catalog cache's list. */
extern PGDLLEXPORT Oid GenDefLabelProc;
extern PGDLLEXPORT Oid ReadMediationProc;
extern PGDLLEXPORT Oid WriteMediationProc;
extern PGDLLEXPORT Oid LabelInsertProc;
extern PGDLLEXPORT Oid LabelUpdateProc;
extern PGDLLEXPORT Oid LabelToCharProc;
extern PGDLLEXPORT Oid CharToLabelProc;
extern PGDLLEXPORT Oid PolicyMaxLabelIdProc;
extern PGDLLEXPORT Oid PolicyMinLabelIdProc;

/* MAC_BROKEN is not remembered: if, say, label_insert is missing, each call tries the load again,
   and the state becomes MAC_ON once the function exists. */
typedef enum MacActivation
{
	/* Being zero, this is the only state a plain truth test takes for off; such a test would count
	   MAC_BROKEN as active, so callers compare with MAC_ON. */
	MAC_OFF,
	MAC_ON,
	MAC_BROKEN					/* on, but the extension's catalog is incomplete */
} MacActivation;

/* Returns false only for MAC_OFF. A broken catalog raises an error instead, so a caller never
   mistakes it for access control being switched off. */
extern bool MAC_isenable(void);
/* Tests the flags and the transaction state first, because the extension lookup reads the catalogs
   and needs a transaction. Later calls compare the extension's oid with the cached one: if it was
   16500 and is now 16800, the extension was re-created and the oids are loaded again. */
extern MacActivation MacActivationState(void);
/* Does not mark the cache as loaded; MacActivationState does that after a true result, so a direct
   call does not spare the next load. */
extern bool InitMacObjectIds(void);
/* Touches memory only, which lets the assign hook of tagwarden.enable_mac call it, where catalog
   access is not possible. */
extern void ResetMacObjectIds(void);
extern Oid	LookupFunctionOidInNamespace(Oid nspid, const char *funcname);
extern bool MacNeedCheckPermisition(void);
/* With starting false the flag is cleared whatever extname is. With starting true the nesting
   level is recorded too: if that was 2, the abort of a subtransaction at level 3 leaves the flag
   set, and the abort at level 2 clears it. */
extern void MacCreateExtensionProcess(const char *extname, bool starting);

/* ----------------------------------------------------------------
 * Identifiers and argument checks (parse_ident.c, policy_misc.c)
 * ----------------------------------------------------------------
 */
extern void SplitOneIdentifierString(const char *input, const char **endp,
									 char **ident, bool warn);
extern char *GetIdentifierFromArg(const char *input, const char *label);
/* Never returns, so no code after a call to it runs. */
extern void RaiseNullArgException(const char *label) pg_attribute_noreturn();
extern char *GetLabelFromArg(char *value);
extern char *GetCompartmentsFromArg(char *value);
extern char *GetPrivilegesFromArg(char *value);

/* These checkers take the null flag beside the Datum, because the Datum of a NULL argument holds
   nothing usable; the flag has to be looked at before the value is decoded. */
extern char *CheckPolicyNameArg(bool isnull, Datum value);
extern char *CheckPolicyColNameArg(bool isnull, Datum value);
extern bool CheckPolicyColumnHideArg(bool isnull, Datum value);
extern bool CheckDropColumnArg(bool isnull, Datum value);
extern char *CheckLevelNameArg(bool isnull, Datum value);
extern int16 CheckLevelIdArg(bool isnull, Datum value);
extern char *CheckSetLevelArg(bool isnull, Datum value);
extern char *CheckCompartmentNameArg(bool isnull, Datum value);
extern int16 CheckCompIdArg(bool isnull, Datum value);
extern char *CheckSetCompartmentsArg(bool isnull, Datum value);
extern char *CheckLabelStrArg(bool isnull, Datum value);
extern int32 CheckLabelIdArg(bool isnull, Datum value);
extern char *CheckUserNameArg(bool isnull, Datum value);
extern char *CheckPolicyPrivsStrArg(bool isnull, Datum value);
extern char *CheckSchemaNameArg(bool isnull, Datum value);
extern char *CheckRelNameArg(bool isnull, Datum value);

/* The statement guards pass GetUserId(), the current user, so inside a SECURITY DEFINER function
   it is the function's owner who is tested. The FULL privilege in Policy_Check_Truncate is that of
   the session user instead. */
extern bool MacIsSecurityAdmin(Oid roleid);
extern bool MacIsAdminRole(Oid roleid);
extern void MacPermissionCheck(const char *action);
extern void MacCanProtected(Oid policyid, Oid relid);
extern bool RelHasInheritance(Oid relid);
/* A Bitmapset exists only in backend memory, while int2vector is a type a column can hold;
   compartment ids up to 9999 fit its int16 elements. */
extern int2vector *bms_to_int2vector(const Bitmapset *set);
extern Bitmapset *int2vector_to_bms(const int2vector *vec);

/* ----------------------------------------------------------------
 * Catalog access (policy_syscat.c)
 * ----------------------------------------------------------------
 */
extern char *get_policy_name(Oid policyid);
extern Oid	get_policy_id(const char *name);
extern Oid	get_policy_id_checked(const char *name);
extern void policy_object_checked(Oid policyid);
extern char *get_policy_colname(Oid policyid);
extern bool get_policyenabled(Oid policyid);
extern Oid	get_policyid_by_colname(const char *colname);
extern bool get_policy_colhidden(const char *colname);
extern char *get_level_name(Oid policyid, int16 levelid);
extern int16 get_level_id(Oid policyid, const char *name);
extern int16 get_min_level_id(Oid policyid);
extern bool level_id_exists(Oid policyid, int16 levelid);
extern char *get_compartment_name(Oid policyid, int16 compid);
extern int16 get_compartment_id(Oid policyid, const char *name);
extern bool compartment_id_exists(Oid policyid, int16 compid);
extern Oid	get_label_policy_id(int32 labelid);
extern int32 get_label_id(Oid policyid, const MacLabel *label);
extern MacLabel *get_label_by_id(int32 labelid);
extern MacLabel *get_label_and_policy(int32 labelid, Oid *policyid);
extern bool label_id_exists(int32 labelid);
extern List *get_policy_label_ids(Oid policyid);
extern List *get_policy_labels(Oid policyid);
/* A list of oids, to be read with lfirst_oid. Policy_Check_Truncate lets a table through when the
   list is NIL, as there is then no policy to test. */
extern List *get_policyids_on_rel(Oid relid);
extern List *get_protected_relids(void);
extern List *get_relids_by_policy(Oid policyid);
extern bool has_policy_applied_to_rel(Oid policyid, Oid relid);
extern int16 get_user_policy_privilege(Oid policyid, Oid userid);
/* The role guards look only at whether the result is NIL: anything else means the role holds
   labels, which refuses DROP ROLE and limits who may alter the role. */
extern List *get_all_user_accesses(Oid userid);
extern bool get_user_policy_access(Oid policyid, Oid userid, MacUserAccess *access);

extern Oid	InsertPolicyTuple(const char *name, const char *colname, bool hidden,
							  bool enabled);
extern void InsertLevelTuple(Oid policyid, int16 levelid, const char *name);
extern void InsertCompartmentTuple(Oid policyid, int16 compid, const char *name);
extern void AddNewTableEnforceTuple(Oid policyid, Oid nspid, Oid relid);
extern void AlterPolicyTuple(Oid policyid, bool enabled);
extern void InsertLabelTuple(int32 labelid, Oid policyid, int16 level,
							 const Bitmapset *comps);
extern void AlterLabelTuple(int32 labelid, int16 level, const Bitmapset *comps);
extern void RemoveLabelById(int32 labelid);
extern void InsertUserAccessTuple(Oid policyid, Oid userid, int16 privs,
								  const MacUserAccess *access);
extern bool UpdateUserAccessTuple(Oid policyid, Oid userid, const int16 *privs,
								  const MacUserAccess *oldrec,
								  const MacUserAccess *newrec);
extern bool DeleteUserAccessTuple(Oid policyid, Oid userid);
extern PGDLLEXPORT void RemoveMacUserAccess(Oid policyid, Oid userid);
extern void RemovePolicyByIdMac(Oid policyid);
extern void RemoveLevelById(Oid policyid, int16 levelid);
extern void RemoveCompById(Oid policyid, int16 compid);
extern void RemoveTablePolicyTuple(Oid policyid, Oid relid);
extern void DropObjectById(Oid catalogid, AttrNumber column, Oid value);
extern void DropObjectBy2Id(Oid catalogid, AttrNumber oidcolumn, Oid oidvalue,
							AttrNumber int2column, int16 int2value);
extern void DropObjectByCompId(Oid catalogid, AttrNumber oidcolumn, Oid oidvalue,
							   AttrNumber vectorcolumn, int16 compid);
extern void InsertObjLabelTuple(Oid policyid, const char *policyname, const char *objtype,
								Oid nspid, Oid objid, int32 labelid);
extern bool DeleteObjLabelTuple(Oid policyid, Oid nspid, Oid objid);
extern bool ObjectIsExistById(Oid catalogid, AttrNumber column, Oid value);
extern void ForgetDroppedObjectRows(Oid enforcementid, Oid objectsid, Oid objid,
									bool relation);

/* ----------------------------------------------------------------
 * Administration (policy_cmds.c)
 * ----------------------------------------------------------------
 */
extern void LockPolicyObject(Oid policyid, LOCKMODE mode);
extern Oid	LockPolicyByName(const char *name, LOCKMODE mode);
extern void AlterPolicyColumn(Oid relid, AlterTableType subtype, const char *colname,
							  Node *def);
extern void DropPolicyColumn(Oid policyid, Oid relid);
extern void RemovePolicyColumnDefault(Oid policyid, Oid relid);

/* ----------------------------------------------------------------
 * Protected tables and labelled objects (policy_table.c)
 * ----------------------------------------------------------------
 */
extern void InvalidatePolicyRelations(Oid policyid);
extern AttrNumber ChoosePolicyColumn(Oid policyid, Oid relid);
extern AttrNumber AddPolicyColumn(Oid policyid, Oid relid);
extern void SetPolicyColumnDefault(Oid policyid, Oid relid, AttrNumber attnum, Node *expr);
extern Node *MakeDefaultLabelExpr(Oid policyid);
extern bool IsPolicyColumn(Oid relid, const char *colname);
extern void MAC_PolicyColPermCheck(Oid relid, const char *colname);
/* Policy_Check_Drop_Table asks this only for a name that resolved to a valid oid, with
   AccessShareLock taken; a table that does not exist is left to the server to report. */
extern bool MAC_IsPolicyProtectedRel(Oid relid);
extern void ExtractRelPolicies(Oid relid, List **policies, List **attnums,
							   bool include_disabled);
extern AttrNumber PolicyColumnAttnum(Oid policyid, Oid relid);

/* ----------------------------------------------------------------
 * The query rewriter (policy_rewrite.c)
 * ----------------------------------------------------------------
 */
extern Query *MAC_Rewrite(Query *query);
extern Node *MAC_Rewrite_Query(Node *node);
/* _PG_init calls this once, guarded by hooks_installed, and _PG_fini undoes it with the routine
   below; the two calls must stay paired. */
extern void InstallRewriteFmgrHooks(void);
extern void UninstallRewriteFmgrHooks(void);
/* Called at every end of a top-level transaction, also on PREPARE and in parallel workers, but not
   when a subtransaction aborts. */
extern void ResetRewriteState(void);

/* ----------------------------------------------------------------
 * Labels (policy_label.c)
 * ----------------------------------------------------------------
 */
extern MacLabel *make_mac_label(int16 level, const Bitmapset *comps);
extern MacLabel *copy_mac_label(const MacLabel *label);
extern void free_mac_label(MacLabel *label);
extern int	compare_mac_label(const MacLabel *a, const MacLabel *b);
extern bool dominates(const MacLabel *a, const MacLabel *b);
extern bool strictly_dominates(const MacLabel *a, const MacLabel *b);
extern bool dominated_by(const MacLabel *a, const MacLabel *b);
extern bool strictly_dominated_by(const MacLabel *a, const MacLabel *b);
extern MacLabel *merge_label(const MacLabel *a, const MacLabel *b, int option);
extern MacLabel *CStringToMACLabel(Oid policyid, const char *text);
/* Unsigned, unlike the int16 level of MacLabel; for ids from 1 to 9999 the conversion changes
   nothing. */
extern uint16 CStringToMACLevel(Oid policyid, const char *text);
extern Bitmapset *CStringToMACComp(Oid policyid, const char *text);
extern char *MacLabelToCString(Oid policyid, const MacLabel *label);
/* A plain C routine, not callable through fmgr; LabelToCharProc holds the oid of the SQL function
   with the same name. */
extern char *label_to_char(int32 labelid);
extern int32 char_to_label(const char *policyname, const char *text);
extern char *MacPrivsToCstringPrivs(int16 privs);
extern int16 MacPrivsCstringToPrivs(const char *text);

/* ----------------------------------------------------------------
 * Session labels and access masks (policy_session.c)
 * ----------------------------------------------------------------
 */
extern char *MacSessionLabelsSetting;
extern void SyncMacSession(bool clean_snapshots);
/* Nullness is a separate argument since an int32 cannot express it; labelid means nothing when
   isnull is true. */
extern int32 LookupLabelAccessResults(Oid policyid, bool isnull, int32 labelid);
extern int32 LookupLabelInsertResults(Oid policyid, bool isnull, int32 labelid);
/* The order of the pair matters: the old label comes first and the new one second, each with its
   own null flag. */
extern int32 LookupLabelUpdateResults(Oid policyid, bool oldnull, int32 oldid,
									  bool newnull, int32 newid);
extern bool need_mac_indexable_quals(Oid policyid);
extern int32 get_policy_row_label_id(Oid policyid);
extern int32 get_policy_read_max_label_id(Oid policyid);
extern int32 get_policy_read_min_label_id(Oid policyid);

/* ----------------------------------------------------------------
 * User authorizations (policy_user.c)
 * ----------------------------------------------------------------
 */
extern PGDLLEXPORT Datum PrivsToChar(PG_FUNCTION_ARGS);

#endif							/* TAGWARDEN_H */
