#pragma once

#include "high/High.h" // upward: low links nothing above it
