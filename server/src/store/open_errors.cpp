/*
 * Builds the message of each error at construction and keeps the raw values beside it for callers.
 * The base class is initialised before the fields, so the message has read a by-value argument
 * before that argument is moved into its field; keep the two apart.
 */
#include "store/open_errors.h"

namespace qm::store {

DatabaseInUse::DatabaseInUse(std::filesystem::path folder)
    : std::runtime_error("another Quillmere server is already using " + folder.string() +
                         " \u2014 two servers on one database would each cache what the other "
                         "changes"),
      folder_(std::move(folder)) {}

SchemaTooNew::SchemaTooNew(std::int64_t found, std::int64_t supported)
    : std::runtime_error("the database is at schema v" + std::to_string(found) +
                         ", but this Quillmere only knows up to v" + std::to_string(supported) +
                         " \u2014 a newer version of Quillmere has upgraded it"),
      found_(found),
      supported_(supported) {}

DatabaseDamaged::DatabaseDamaged(std::string detail)
    : std::runtime_error("the database is damaged: " + detail), detail_(std::move(detail)) {}

}  // namespace qm::store
