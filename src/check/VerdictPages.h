#pragma once

#include "Breaches.h"

#include <QString>

class TStringList;

// Appends the verdict for one answer of the service to the result page:
// for an e-mail check with code 200 the breach table (inside one update
// bracket, closed also when the body is rejected), else at most one fixed
// block chosen by the code and the mode. Codes without a verdict append
// nothing. EInvalidCast from the breach list passes on to the caller.
void AppendVerdict(TStringList &page, int status, const QString &body, bool checkingPassword,
                   const TBreachTableSettings &settings);

// The fixed block for a code and mode, if there is one: no breach table.
void AppendVerdictBlock(TStringList &page, int status, bool checkingPassword);
