// The hub's social records. Each is read from the hub's JSON answers (member names matched
// regardless of letter case, an exact match first) and written into the mod's documents as an
// XML element. A picture is two fields: the hub's stem (JSON only) and the local file that the
// picture resolver fills in (XML only, relative to the document's folder, empty when no picture
// was fetched).
//
// XML forms: attributes in a fixed order; "omitted when empty" attributes are left out when the
// value is empty, zero or false; numbers in the documents' number forms.
#pragma once
#include "hub/boards.h"           // IWYU pragma: export
#include "hub/calls.h"            // IWYU pragma: export
#include "hub/message_records.h"  // IWYU pragma: export
#include "hub/notifications.h"    // IWYU pragma: export
#include "hub/players.h"          // IWYU pragma: export
#include "hub/posts.h"            // IWYU pragma: export
#include "hub/profiles.h"         // IWYU pragma: export
#include "hub/record_form.h"      // IWYU pragma: export
