#include "High.h"

#include "Low.h"
#include "low/Low.h"
#include "ui_High.h" // generated, in no room
