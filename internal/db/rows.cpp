/*
 * Reads cells from a shared PGresult; a Rows without one acts as an empty table with an empty
 * command tag.
 */
#include "internal/db/db.h"

namespace db {

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

int Rows::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

bool Rows::is_null(int row, int col) const {
  if (row < 0 || col < 0 || row >= size() || col >= columns()) return true;
  return PQgetisnull(result_.get(), row, col) != 0;
}

std::string_view Rows::text(int row, int col) const {
  if (is_null(row, col)) return {};
  // The view points into the PGresult, so it must not outlive the last Rows sharing that result.
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}

std::string_view Rows::command_tag() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

}  // namespace db
