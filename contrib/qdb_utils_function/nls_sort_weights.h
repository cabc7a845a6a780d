/*
 * nls_sort_weights.h
 *	  The weight table of nls_sort (generated into nls_sort_weights.c by
 *	  nls_weights/generate).
 *
 * One row per 16-bit GBK code (a one-byte character: its byte; a two-byte
 * character: first byte * 256 + second byte) with three weights: pinyin,
 * stroke and radical.  65535 marks a code without a weight: no character,
 * a control character or byte 0.  Characters outside the Han script carry
 * the same weight in all three columns.
 */
#ifndef NLS_SORT_WEIGHTS_H
#define NLS_SORT_WEIGHTS_H

#define NLS_SORT_NO_WEIGHT 65535

extern const uint16 nls_sort_weights[65536][3];

#endif							/* NLS_SORT_WEIGHTS_H */
