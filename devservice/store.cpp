/*
 * Keeps apps and their releases as rows of one SQLite database and moves each release through its
 * states until it is published, pruned or forgotten. Opening applies the schema, adds later
 * columns and lowers the case of sites before a Store exists, so the queries can count on all
 * three. The connection is opened without SQLite's own locking, so methods hold mu_ for as long as
 * they use it or a statement on it. Changes that read before they write run in a transaction, and
 * listeners hear of a changed site only after the commit and the unlock. Methods that delete
 * releases return their ids to the caller.
 */
#include "devservice/store.h"

#include <sqlite3.h>

#include "platform/text.h"
#include "platform/url.h"
#include "devservice/sqlite.h"
#include "devservice/tokens.h"

namespace vt::dev {
namespace {

// Runs on every open, so each statement has to be harmless on a database that already has its
// tables. The busy timeout, synchronous and foreign_keys settings belong to the connection and are
// not stored in the file; without foreign_keys=ON, deleting an app would leave its releases
// behind.
constexpr const char* kSchema =
    "PRAGMA busy_timeout=5000;"
    "PRAGMA journal_mode=WAL;"
    // A change is on disk before it is answered: a publish that answered
    // survives a crash or a power cut.
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;"
    // live_since: when the app's live release last changed, in seconds
    // since the epoch, strictly later at each change.
    "CREATE TABLE IF NOT EXISTS apps ("
    "  id TEXT PRIMARY KEY, site TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, live TEXT,"
    "  UNIQUE (site, path));"
    // seq orders releases by creation, never reused.
    "CREATE TABLE IF NOT EXISTS releases ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, site TEXT NOT NULL,"
    "  app TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE,"
    "  upload_key TEXT NOT NULL, state INTEGER NOT NULL, failure TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS releases_by_app ON releases (app);";

// Columns added since the first records were written: a database from
// then gets them on open.
struct Column {
  // Pasted into the SQL as text, because names and declarations cannot be bound as parameters:
  // only literals belong here.
  const char *table, *name, *declaration;
};
// SQLite adds a NOT NULL column to an existing table only with a default that is not null, hence
// the zeros. Rows from before the column read 0: a live_since that any later publish exceeds, and
// a created_at older than any positive cutoff.
constexpr Column kAddedColumns[] = {
    {"apps", "live_since", "INTEGER NOT NULL DEFAULT 0"},
    {"releases", "created_at", "INTEGER NOT NULL DEFAULT 0"},
    // The release that was live before `live`: kept for a rollback.
    {"apps", "previous", "TEXT"},
};

// A new database passes through here too, since kSchema does not list these columns. Each one is
// looked up first because ADD COLUMN fails on a name the table already has.
Status addMissingColumns(const Database& db) {
  for (const Column& c : kAddedColumns) {
    Statement has(db, text::cat("SELECT 1 FROM pragma_table_info('", c.table, "') WHERE name = '", c.name, "'").c_str());
    if (has.row()) continue;
    // row() is false both at the end and on a failure; done() tells them apart, so a failed lookup
    // is not taken for a missing column.
    if (auto s = has.done(); !s) return s;
    if (auto s = db.exec(text::cat("ALTER TABLE ", c.table, " ADD COLUMN ", c.name, " ", c.declaration).c_str()); !s)
      return s;
  }
  return {};
}

// Reads by position, so the order must stay that of kAppColumns. An app with nothing live has an
// empty string there.
App appFrom(Statement& s) { return App{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5)}; }

// Follows the order of kReleaseColumns, where failure comes before state, unlike in the table. The
// state is cast from the stored number unchecked, so the enum's values must keep their meaning
// across versions.
Release releaseFrom(Statement& s) {
  return Release{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), static_cast<ReleaseState>(s.integer(5))};
}

constexpr const char* kAppColumns = "SELECT id, site, path, name, IFNULL(live, ''), live_since FROM apps";
constexpr const char* kReleaseColumns = "SELECT id, site, app, upload_key, failure, state FROM releases";

}  // namespace

// The words differ from the enum's names in one place: receiving reads "uploading". A number
// outside the enum, as a cast from the database can give, falls through to "unknown".
const char* stateName(ReleaseState s) {
  switch (s) {
    case ReleaseState::created: return "created";
    case ReleaseState::receiving: return "uploading";
    case ReleaseState::extracting: return "extracting";
    case ReleaseState::ready: return "ready";
    case ReleaseState::failed: return "failed";
    case ReleaseState::published: return "published";
  }
  return "unknown";
}

// The order matters: tables, then columns, then the sites. Lowering a site may collide with UNIQUE
// (site, path): with both "Foo" and "foo" at "/", OR IGNORE leaves the "Foo" row as it is rather
// than failing the open.
Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  auto db = Database::open(path, Database::Mode::readWrite, kSchema, "the database " + path);
  if (!db) return failed(db.error());
  if (auto s = addMissingColumns(*db); !s) return failed(s.error());
  // Sites are kept in lower case: records from before are brought to it.
  if (auto s = db->exec("UPDATE OR IGNORE apps SET site = lower(site) WHERE site <> lower(site);"
                        "UPDATE releases SET site = lower(site) WHERE site <> lower(site);");
      !s)
    return failed(s.error());
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Store::Store(Database db) : db_(std::move(db)) {}
// A clean stop leaves the records whole in the database file, with an
// empty write-ahead log beside it.
Store::~Store() { (void)checkpoint(); }

// Fails whatever is receiving or extracting at the moment of the call, so it belongs before any
// upload is taken; a running one would be failed as well. The ids are read first, because the
// update changes the very states they are found by.
Result<std::vector<std::string>> Store::recover() {
  std::lock_guard<std::mutex> lock(mu_);
  // Declared after the lock and before the statements: destruction runs backwards, so statements
  // are finalized, then an uncommitted transaction is rolled back, then the lock is released. The
  // other methods with a transaction keep this order.
  Transaction tx(db_);
  std::vector<std::string> ids;
  Statement find(db_, "SELECT id FROM releases WHERE state IN (?, ?)");
  find.bind(1, static_cast<int64_t>(ReleaseState::receiving)).bind(2, static_cast<int64_t>(ReleaseState::extracting));
  while (find.row()) ids.push_back(find.text(0));
  if (auto s = find.done(); !s) return failed(s.error());
  Statement fail(db_, "UPDATE releases SET state = ?, failure = ? WHERE state IN (?, ?)");
  fail.bind(1, static_cast<int64_t>(ReleaseState::failed))
      .bind(2, std::string("the service stopped while the release was uploaded or extracted"))
      .bind(3, static_cast<int64_t>(ReleaseState::receiving))
      .bind(4, static_cast<int64_t>(ReleaseState::extracting));
  if (auto s = fail.run(); !s) return failed(s.error());
  if (auto s = tx.commit(); !s) return failed(s.error());
  return ids;
}

// An unknown id is an empty optional, not an error; only a failure of SQLite is one.
Result<std::optional<App>> Store::app(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, (std::string(kAppColumns) + " WHERE id = ?").c_str());
  s.bind(1, id);
  if (s.row()) return std::optional<App>(appFrom(s));
  if (auto st = s.done(); !st) return failed(st.error());
  return std::optional<App>();
}

// The site is compared byte for byte, so it must come in the lower case the records are kept in.
Result<std::vector<App>> Store::apps(const std::string& site) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, (std::string(kAppColumns) + " WHERE site = ? ORDER BY id").c_str());
  s.bind(1, site);
  std::vector<App> out;
  while (s.row()) out.push_back(appFrom(s));
  if (auto st = s.done(); !st) return failed(st.error());
  return out;
}

// Finds the app at "/" or creates it. The new id is drawn before the lookup and simply dropped
// when the app exists; in that case nothing is written and no listener is called.
Result<App> Store::rootApp(const std::string& site) {
  App app{"app_" + randomHex(8), site, "/", "root", "", 0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // BEGIN IMMEDIATE takes the write lock before the lookup, so no other connection can insert
    // the same site and path between the lookup and the insert.
    Transaction tx(db_);
    Statement find(db_, (std::string(kAppColumns) + " WHERE site = ? AND path = '/'").c_str());
    find.bind(1, site);
    if (find.row()) return appFrom(find);
    Statement add(db_, "INSERT INTO apps (id, site, path, name) VALUES (?, ?, ?, ?)");
    add.bind(1, app.id).bind(2, app.site).bind(3, app.path).bind(4, app.name);
    if (auto s = add.run(); !s) return failed(s.error());
    if (auto s = tx.commit(); !s) return failed(s.error());
  }  // the statements are finished before the lock is let go
  appsChanged(site);
  return app;
}

// The path is made canonical before the lookup, so different spellings of one path meet the same
// row. An empty optional means the path is taken.
Result<std::optional<App>> Store::createApp(const std::string& site, const std::string& path, const std::string& name) {
  App app{"app_" + randomHex(8), site, url::canonicalPath(path), name, "", 0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    Transaction tx(db_);
    Statement find(db_, "SELECT 1 FROM apps WHERE site = ? AND path = ?");
    find.bind(1, site).bind(2, app.path);
    if (find.row()) return std::optional<App>();
    Statement add(db_, "INSERT INTO apps (id, site, path, name) VALUES (?, ?, ?, ?)");
    add.bind(1, app.id).bind(2, app.site).bind(3, app.path).bind(4, app.name);
    if (auto s = add.run(); !s) return failed(s.error());
    if (auto s = tx.commit(); !s) return failed(s.error());
  }  // the statements are finished before the lock is let go
  appsChanged(site);
  return std::optional<App>(app);
}

// The site and the release ids are read before the delete, since the cascade removes the rows they
// come from. An unknown id deletes nothing and gives an empty list, with no listener called.
Result<std::vector<std::string>> Store::deleteApp(const std::string& id) {
  std::string site;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Transaction tx(db_);
    Statement app(db_, "SELECT site FROM apps WHERE id = ?");
    app.bind(1, id);
    if (app.row()) site = app.text(0);
    Statement find(db_, "SELECT id FROM releases WHERE app = ?");
    find.bind(1, id);
    while (find.row()) ids.push_back(find.text(0));
    Statement drop(db_, "DELETE FROM apps WHERE id = ?");  // its releases go with it
    drop.bind(1, id);
    if (auto s = drop.run(); !s) return failed(s.error());
    if (auto s = tx.commit(); !s) return failed(s.error());
  }  // the statements are finished before the lock is let go
  if (!site.empty()) appsChanged(site);
  return ids;
}

// One INSERT is atomic by itself, so no transaction is opened. The foreign key makes it fail for
// an app that does not exist.
Result<Release> Store::createRelease(const std::string& site, const std::string& app, const std::string& uploadKey,
                                     int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Release r{"rel_" + randomHex(8), site, app, uploadKey, "", ReleaseState::created};
  Statement add(db_, "INSERT INTO releases (id, site, app, upload_key, state, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  add.bind(1, r.id).bind(2, r.site).bind(3, r.app).bind(4, r.uploadKey).bind(5, static_cast<int64_t>(r.state)).bind(6, now);
  if (auto s = add.run(); !s) return failed(s.error());
  return r;
}

Result<std::optional<Release>> Store::release(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, (std::string(kReleaseColumns) + " WHERE id = ?").c_str());
  s.bind(1, id);
  if (s.row()) return std::optional<Release>(releaseFrom(s));
  if (auto st = s.done(); !st) return failed(st.error());
  return std::optional<Release>();
}

// Compare and set: the expected state is part of the WHERE. If two callers both move a release
// from receiving to extracting, the first changes one row and gets true, the second matches none
// and gets false, as does an unknown id. The failure text is overwritten each time, also by an
// empty one.
Result<bool> Store::transition(const std::string& id, ReleaseState from, ReleaseState to, const std::string& failure) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, "UPDATE releases SET state = ?, failure = ? WHERE id = ? AND state = ?");
  s.bind(1, static_cast<int64_t>(to)).bind(2, failure).bind(3, id).bind(4, static_cast<int64_t>(from));
  if (auto st = s.run(); !st) return failed(st.error());
  // The count is the connection's, for its latest completed change, so it must be read before the
  // lock is let go.
  return sqlite3_changes(db_.get()) == 1;
}

// Accepts a release that was published before, which is how a rollback is made. With A live since
// 100, publishing B at 100 gives live_since MAX(100, 101) = 101 and previous A; publishing B again
// changes neither. SQLite evaluates every right-hand side on the old row, so previous gets the old
// live although live is set in the same statement.
Result<bool> Store::publish(const std::string& id, int64_t now) {
  std::string site;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Transaction tx(db_);
    Statement find(db_, "SELECT app, site FROM releases WHERE id = ? AND state IN (?, ?)");
    find.bind(1, id).bind(2, static_cast<int64_t>(ReleaseState::ready)).bind(3, static_cast<int64_t>(ReleaseState::published));
    if (!find.row()) return false;
    const std::string app = find.text(0);
    site = find.text(1);
    Statement mark(db_, "UPDATE releases SET state = ? WHERE id = ?");
    mark.bind(1, static_cast<int64_t>(ReleaseState::published)).bind(2, id);
    if (auto s = mark.run(); !s) return failed(s.error());
    // A validator a client holds for what was live before never matches
    // what is live after: the time moves on at each change, even within one
    // second.
    Statement live(db_,
                   "UPDATE apps SET live_since = CASE WHEN live IS ?1 THEN live_since ELSE MAX(?3, live_since + 1) END,"
                   " previous = CASE WHEN live IS ?1 THEN previous ELSE live END, live = ?1 WHERE id = ?2");
    live.bind(1, id).bind(2, app).bind(3, now);
    if (auto s = live.run(); !s) return failed(s.error());
    if (auto s = tx.commit(); !s) return failed(s.error());
  }  // the statements are finished before the lock is let go
  appsChanged(site);
  return true;
}

// Call it with mu_ released: the mutex is not recursive, so a listener that queries the store
// would otherwise deadlock.
void Store::appsChanged(const std::string& site) const {
  if (onAppsChanged_) onAppsChanged_(site);
}

// With keep 2, good releases 1 to 6, 6 live and 3 previous: the inner query drops 6, skips 5 and 4
// and yields 3, 2, 1; the outer one spares 3, so 2 and 1 go. A previous release among the newest
// uses up one of the kept places. IS NOT matters for an app with nothing live, where a comparison
// with NULL by <> would select no row.
Result<std::vector<std::string>> Store::prune(const std::string& appId, size_t keep) {
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(db_);
  std::vector<std::string> ids;
  // Good releases and failed ones are counted apart, so that a run of
  // failed builds never pushes out a release that could go live again;
  // the live release and the one before it always stay.
  Statement good(db_,
                 "SELECT id FROM (SELECT id FROM releases WHERE app = ?1 AND state IN (?2, ?3)"
                 " AND id IS NOT (SELECT live FROM apps WHERE id = ?1) ORDER BY seq DESC LIMIT -1 OFFSET ?4)"
                 " WHERE id IS NOT (SELECT previous FROM apps WHERE id = ?1)");
  good.bind(1, appId)
      .bind(2, static_cast<int64_t>(ReleaseState::ready))
      .bind(3, static_cast<int64_t>(ReleaseState::published))
      .bind(4, static_cast<int64_t>(keep));
  while (good.row()) ids.push_back(good.text(0));
  if (auto s = good.done(); !s) return failed(s.error());
  // LIMIT -1 means no limit; SQLite takes an OFFSET only after a LIMIT. Releases still created,
  // receiving or extracting match neither query and are left alone.
  Statement bad(db_, "SELECT id FROM releases WHERE app = ?1 AND state = ?2 ORDER BY seq DESC LIMIT -1 OFFSET ?3");
  bad.bind(1, appId).bind(2, static_cast<int64_t>(ReleaseState::failed)).bind(3, static_cast<int64_t>(keep));
  while (bad.row()) ids.push_back(bad.text(0));
  if (auto s = bad.done(); !s) return failed(s.error());
  for (const std::string& id : ids) {
    Statement drop(db_, "DELETE FROM releases WHERE id = ?");
    drop.bind(1, id);
    if (auto s = drop.run(); !s) return failed(s.error());
  }
  if (auto s = tx.commit(); !s) return failed(s.error());
  return ids;
}

// Both statements use the same condition under one lock and transaction, so the ids returned are
// exactly the rows deleted. A release created at the cutoff itself stays.
Result<std::vector<std::string>> Store::forgetUnused(int64_t createdBefore) {
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(db_);
  std::vector<std::string> ids;
  Statement old(db_, "SELECT id FROM releases WHERE state = ? AND created_at < ?");
  old.bind(1, static_cast<int64_t>(ReleaseState::created)).bind(2, createdBefore);
  while (old.row()) ids.push_back(old.text(0));
  if (auto s = old.done(); !s) return failed(s.error());
  Statement drop(db_, "DELETE FROM releases WHERE state = ? AND created_at < ?");
  drop.bind(1, static_cast<int64_t>(ReleaseState::created)).bind(2, createdBefore);
  if (auto s = drop.run(); !s) return failed(s.error());
  if (auto s = tx.commit(); !s) return failed(s.error());
  return ids;
}

Result<std::vector<App>> Store::allApps() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, (std::string(kAppColumns) + " ORDER BY site, path").c_str());
  std::vector<App> out;
  while (s.row()) out.push_back(appFrom(s));
  if (auto st = s.done(); !st) return failed(st.error());
  return out;
}

// Newest first by seq rather than created_at, which can be equal for two releases. Every state is
// included.
Result<std::vector<Release>> Store::recentReleases(const std::string& appId, size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, (std::string(kReleaseColumns) + " WHERE app = ? ORDER BY seq DESC LIMIT ?").c_str());
  s.bind(1, appId).bind(2, static_cast<int64_t>(count));
  std::vector<Release> out;
  while (s.row()) out.push_back(releaseFrom(s));
  if (auto st = s.done(); !st) return failed(st.error());
  return out;
}

Result<std::vector<std::string>> Store::releaseIds() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, "SELECT id FROM releases");
  std::vector<std::string> out;
  while (s.row()) out.push_back(s.text(0));
  if (auto st = s.done(); !st) return failed(st.error());
  return out;
}

// Moves the log's content into the database file and cuts the log to zero length. It takes mu_
// itself, so a method already holding the lock must not call it.
Status Store::checkpoint() {
  std::lock_guard<std::mutex> lock(mu_);
  return db_.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace vt::dev
