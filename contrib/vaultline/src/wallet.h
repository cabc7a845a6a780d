/*
 * wallet.h
 *	  The WALLET and MASTER KEY statements and what runs them.
 */
#ifndef VAULTLINE_WALLET_H
#define VAULTLINE_WALLET_H

#include "postgres.h"

#include "nodes/parsenodes.h"

/* the server's WALLET and MASTER KEY statements (nodes/parsenodes.h) */
#define WALLET_ACTION_OPEN		WALLET_OPEN
#define WALLET_ACTION_CLOSE		WALLET_CLOSE
#define WALLET_ACTION_ALTER		WALLET_ALTER

/* WALLET: node kind QH_NODE_WALLET_STMT; alter also carries the current password */
typedef WalletStmt VaultlineWalletStmt;

/* MASTER KEY: node kind QH_NODE_MASTER_KEY_STMT */
typedef MasterKeyStmt VaultlineMasterKeyStmt;

extern PGDLLEXPORT void walletcontrol(VaultlineWalletStmt *stmt);
extern PGDLLEXPORT void walletalter(VaultlineWalletStmt *stmt);
extern PGDLLEXPORT void WalletManagemet(VaultlineWalletStmt *stmt);
extern PGDLLEXPORT void MasterKeyManagement(Node *stmt);

/*
 * Runs a WALLET or MASTER KEY statement (refused inside a transaction
 * block); other nodes are ignored.
 */
extern void vaultline_key_statement(Node *stmt, bool isTopLevel);

/* the emit_log_hook that keeps wallet calls out of the log */
extern void WalletInstallLogScrubber(void);
extern void WalletRemoveLogScrubber(void);

/* keeps the rest of the current statement, which shows a secret, out of sight */
extern void WalletHideCall(void);

#endif							/* VAULTLINE_WALLET_H */
