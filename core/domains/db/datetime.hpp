#pragma once
// Database time stamps of the `db` domain: the current time in the stored
// form, and stored times converted for clients (see core/shared/db_time.hpp).

#include "core/shared/db_time.hpp"

namespace dovrel::domains::db {

using shared::db_time::now_sql_datetime;
using shared::db_time::sqlite_datetime_to_iso;

}  // namespace dovrel::domains::db
