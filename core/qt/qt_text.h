// Conversion of the byte texts of the language file and the server into Qt strings.
#pragma once

#include <QString>
#include <string>

// UTF-8 when the bytes are valid UTF-8; otherwise the installation's single-byte Windows code
// page, whose letters (umlauts, sharp s) sit where Latin-1 has them.
QString ToQString(const std::string& text);
QString ToQString(const char* text);
// The way back for texts typed into a window: the single-byte code page when every character has
// a place there, so that the files keep the installation's encoding; UTF-8 otherwise.
std::string FromQString(const QString& text);
