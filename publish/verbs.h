#pragma once
// The verbs of the publisher's tool, each in its own file (publish/<verb>_verb.cpp) with its typed options
// struct, its row of the verb table (options, usage, help) and its body. publish/publish_tool.cpp lists
// them and runs the one asked for.

#include "publish/verb_table.h"

namespace updater {

Verb keygenVerb();
Verb publicKeyVerb();
Verb signTreeVerb();
Verb packageVerb();
Verb deltaVerb();
Verb offerVerb();
Verb releaseVerb();
Verb rolloutVerb();
Verb verifyTreeVerb();
Verb verifyPackageVerb();
Verb verifyDeltaVerb();
Verb verifyOfferVerb();
Verb inspectVerb();

} // namespace updater
