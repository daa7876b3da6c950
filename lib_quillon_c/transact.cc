// Transactions: see transact.h.
#include "lib_quillon_c/transact.h"

const char tr_error[] = "tr_error: Transaction package error.";
