// A comment with [brackets; and a semicolon] that the check must read past.

#include "High.h"    // another room's header by its bare name, not linked
#include "low/Low.h" // its own header with its folder
#include <vector>
