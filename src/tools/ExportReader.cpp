#include "ExportReader.h"
