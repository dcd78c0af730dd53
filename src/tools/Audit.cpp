#include "Audit.h"
