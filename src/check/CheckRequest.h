#pragma once

#include <QString>

// A value made safe for one path segment of an address: letters, digits and
// ! $ ' ( ) * - . @ _ stay, a blank becomes "+", every other character below
// 128 becomes "%XX", and one of 128 or more becomes its UTF-8 bytes as "%XX"
// (a character beyond U+FFFF as a whole, not as two halves).
QString UrlEscape(const QString &value);

// The base address without the characters U+0020 and below at either end.
QString TrimBaseAddress(const QString &base);

// What one check asks of the service.
struct TCheckRequest {
    bool CheckingPassword = false;
    QString Url;        // base + resource + escaped value
    QString ShownValue; // what the waiting text shows of the input
};

// The request for the input as typed in the chosen mode: e-mail, password as
// its digest, or plain password (shown as one "*" per character).
TCheckRequest BuildCheckRequest(const QString &input, bool emailMode, bool useHash,
                                const QString &base);

// "Bitte warten... - Prüfe: " and the shown value.
QString WaitingText(const QString &shownValue);
// "Status-Code = " and the code.
QString StatusCodeText(int statusCode);
