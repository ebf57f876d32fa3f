// Placeholder until the client-library attachment lands.
#include "db/quor_ib_database.h"

#include "platform/errors.h"

namespace vok {

TQuorIBDatabase::~TQuorIBDatabase() { Close(); }
void TQuorIBDatabase::Open() { throw platform::Error("database support not built"); }
void TQuorIBDatabase::Close() noexcept { handle_ = 0; }

}  // namespace vok
