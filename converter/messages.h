// The converter's messages for how the input ended.
#ifndef PARTIAL2TXT_MESSAGES_H
#define PARTIAL2TXT_MESSAGES_H

#include <cstddef>

#include "reader/partial_reader.h"

// Composes the converter's message for how the input ended into cbMessage (nMessage bytes):
// "Error: end of NAME is encountered." for a record cut short, "Error: read NAME failed."
// for a damaged record or settings (and for a read the reader refused: no room, or closed),
// and nothing (an empty text) for a sound end or a station record cut short; returns the
// length written.
int partial_end_message(PartialStatus status, const char* filename, char* cbMessage, size_t nMessage);
// Shows that message on the standard error: true when the run may end well (PARTIAL_OK or
// PARTIAL_END), false for any damage, with or without a message.
bool check_read(PartialStatus status, const char* filename);

#endif  // PARTIAL2TXT_MESSAGES_H
