/*
 * wallet.h
 *	  The WALLET and MASTER KEY statements and what runs them.
 */
#ifndef VAULTLINE_WALLET_H
#define VAULTLINE_WALLET_H

#include "postgres.h"

#include "nodes/nodes.h"

#define WALLET_ACTION_OPEN		0
#define WALLET_ACTION_CLOSE		1
#define WALLET_ACTION_ALTER		2

/* WALLET: node kind QH_NODE_WALLET_STMT */
typedef struct VaultlineWalletStmt
{
	NodeTag		type;
	int32		action;			/* WALLET_ACTION_... */
	char	   *password;		/* open/close: the password; alter: the new one */
	char	   *current;		/* alter: the current password */
} VaultlineWalletStmt;

/* MASTER KEY: node kind QH_NODE_MASTER_KEY_STMT */
typedef struct VaultlineMasterKeyStmt
{
	NodeTag		type;
} VaultlineMasterKeyStmt;

extern PGDLLEXPORT void walletcontrol(VaultlineWalletStmt *stmt);
extern PGDLLEXPORT void walletalter(VaultlineWalletStmt *stmt);
extern PGDLLEXPORT void WalletManagemet(VaultlineWalletStmt *stmt);
extern PGDLLEXPORT void MasterKeyManagement(Node *stmt);

/*
 * Runs a WALLET or MASTER KEY node (refused inside a transaction block);
 * other nodes are ignored.
 */
extern void vaultline_key_statement(Node *stmt, bool isTopLevel);

/* the emit_log_hook that keeps wallet calls out of the log */
extern void WalletInstallLogScrubber(void);
extern void WalletRemoveLogScrubber(void);

/* keeps the rest of the current statement, which shows a secret, out of sight */
extern void WalletHideCall(void);

#endif							/* VAULTLINE_WALLET_H */
