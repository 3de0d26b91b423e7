/*
 * Implements the Key operations on a per-hive Store. Each key is a row of the keys table linked to
 * its parent by id, with the root as id 0, and each value is a row of vals addressed by key id and
 * name. Every public operation first checks the handle and its access bits with CheckOpen. It then
 * runs its statements inside one Read or Write call of the store, where CheckAlive confirms that
 * the key's row still exists before anything else. Opening and creating go through Descend, which
 * walks the path one part at a time and returns a new Key carrying the path in stored case. The
 * typed getters and setters convert between C++ values and the RawValue byte layout, so
 * SetDword/SetQword and GetInteger must agree on little-endian order.
 */
#include "platform/registry/registry.h"

#include <cstring>
#include <utility>

#include "platform/registry/store.h"

namespace trel::registry {

namespace {

// Builders for the Error values returned below. Each pairs a sentinel and its text with a numeric
// code; NotFound uses kNotFoundCode from the header.
Error NotFound() { return Error(kNotFound, std::string(kNotFound.text), kNotFoundCode); }
Error Denied() { return Error(kAccessDenied, std::string(kAccessDenied.text), 5); }
Error BadHandle() { return Error(kInvalidHandle, std::string(kInvalidHandle.text), 6); }
Error BadParameter() { return Error(kInvalidParameter, std::string(kInvalidParameter.text), 87); }
Error Deleted() { return Error(kKeyDeleted, std::string(kKeyDeleted.text), 1018); }

// Splits on backslashes and drops empty parts, so leading, trailing and doubled separators are
// ignored: a, two backslashes, b, backslash gives {"a", "b"}, while "" gives nothing. The loop
// runs while start <= size so that the text after the last separator is reached; once end is size,
// start becomes size + 1 and the loop stops. The views point into path, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Used for key names, value names and multi-string texts, since the multi-string layout uses NUL
// as its separator.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A key that may be created at `depth` levels with the names of `parts`
// below it: listings and exported files show one key a line, so a name
// never holds a line break, and readers walk at most kMaxKeyDepth levels.
Status CheckNewKeys(size_t depth, const std::vector<std::string_view>& parts) {
  // Counts the level the deepest new key would reach: a key at depth 510 asked to create 3 parts
  // gives 513 and fails, even if some of those parts already exist.
  if (depth + parts.size() > kMaxKeyDepth) {
    return Fail(Error(kKeyTooDeep, std::string(kKeyTooDeep.text), 87));
  }
  for (auto part : parts) {
    if (part.find_first_of("\r\n") != std::string_view::npos) {
      return Fail(
          Error(kInvalidParameter,
                std::string(kInvalidParameter.text) + " A key name cannot hold a line break.", 87));
    }
  }
  return Ok();
}

// Appends in place: a walk down many levels copies the path once, not once
// a level.
void AppendPart(std::string& path, std::string_view name) {
  // No separator goes before the first part, so the root's empty path plus "A" gives "A", not a
  // path starting with a backslash.
  if (!path.empty()) path += '\\';
  path += name;
}

// The statements below run inside a transaction of the store.
Status CheckAlive(Store& store, int64_t id) {
  // Id 0 is the root, which has no row of its own, so it cannot have been deleted.
  if (id == 0) return Ok();
  auto stmt = store.Prepare("SELECT 1 FROM keys WHERE id=?");
  stmt.Bind(1, id);
  auto row = stmt.Step();
  if (!row) return Fail(row.error());
  // No row means another handle deleted this key after it was opened. Key holds only the id, so
  // this check runs inside each transaction instead of relying on an earlier lookup.
  if (!*row) return Fail(Deleted());
  return Ok();
}

// Lookup result holding the row id and the name as stored, whose case may differ from the one
// asked for. Walk reuses it with name holding the whole path built so far.
struct Found {
  int64_t id;
  std::string name;  // as stored
};

Result<std::optional<Found>> FindChild(Store& store, int64_t parent, std::string_view name) {
  // name=? uses the column's NOCASE collation, so "foo" finds a row stored as "Foo";
  // UNIQUE(parent, name) lets at most one row match.
  auto stmt = store.Prepare("SELECT id, name FROM keys WHERE parent=? AND name=?");
  stmt.Bind(1, parent).Bind(2, name);
  auto row = stmt.Step();
  if (!row) return Fail(row.error());
  // An absent child is an empty optional, not an error, so Walk can choose between creating the
  // key and failing.
  if (!*row) return std::optional<Found>();
  return std::optional<Found>(Found{stmt.Int(0), stmt.Text(1)});
}

// Walks from `id` down `path`, creating missing keys when asked. Returns the
// final id and the path below `base` with the stored case.
Result<Found> Walk(Store& store, int64_t id, std::string base, std::string_view path, bool create) {
  for (auto part : SplitPath(path)) {
    auto child = FindChild(store, id, part);
    if (!child) return Fail(child.error());
    if (*child) {
      id = (*child)->id;
      // The stored name goes into the path: opening "software" under a key stored as "Software"
      // yields a Path() containing "Software".
      AppendPart(base, (*child)->name);
      continue;
    }
    // Without create, the first missing part ends the walk with kNotFound.
    if (!create) return Fail(NotFound());
    auto insert = store.Prepare("INSERT INTO keys(parent, name) VALUES(?, ?)");
    insert.Bind(1, id).Bind(2, part);
    if (auto st = insert.Run(); !st) return Fail(st.error());
    // The new row's id becomes the parent of the next part, so one call can create a whole chain
    // of missing keys.
    id = store.LastId();
    // A created key takes the case the caller gave.
    AppendPart(base, part);
  }
  return Found{id, std::move(base)};
}

Result<RawValue> ReadValue(Store& store, int64_t key, std::string_view name) {
  auto stmt = store.Prepare("SELECT type, data FROM vals WHERE key=? AND name=?");
  stmt.Bind(1, key).Bind(2, name);
  auto row = stmt.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(NotFound());
  // The type column holds the ValueType number written by SetValue.
  return RawValue{static_cast<ValueType>(stmt.Int(0)), stmt.Blob(1)};
}

Status DeleteTree(Store& store, int64_t id) {
  // Both statements collect the same recursive set: key ?1 plus every key whose parent is already
  // in the set.
  static constexpr const char* kValues = R"sql(
    WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL
                               SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)
    DELETE FROM vals WHERE key IN sub)sql";
  static constexpr const char* kKeys = R"sql(
    WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL
                               SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)
    DELETE FROM keys WHERE id IN sub)sql";
  // Values are deleted first. If the keys went first, the second recursion could find no children
  // left to follow, and the values of every subkey would remain.
  auto values = store.Prepare(kValues);
  values.Bind(1, id);
  if (auto st = values.Run(); !st) return st;
  auto keys = store.Prepare(kKeys);
  keys.Bind(1, id);
  return keys.Run();
}

// Writes the low `size` bytes of value, least significant first: 0x01020304 with size 4 gives {04,
// 03, 02, 01}. Bytes above `size` are dropped.
std::vector<uint8_t> LittleEndian(uint64_t value, size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return data;
}

}  // namespace

// ---- opening ----

Result<Key> Key::Open(Hive hive, std::string_view path, Access access) {
  // A temporary root key with full access and id 0 is the starting point, so the access asked for
  // applies only to the returned key.
  auto store = Store::For(hive);
  if (!store) return Fail(store.error());
  return Key(*store, hive, "", kReadWrite, 0).Descend(path, access, false);
}

Result<Key> Key::Create(Hive hive, std::string_view path, Access access) {
  auto store = Store::For(hive);
  if (!store) return Fail(store.error());
  return Key(*store, hive, "", kReadWrite, 0).Descend(path, access, true);
}

Result<Key> Key::OpenSubKey(std::string_view path, Access access) const {
  // Access{0} needs no bits, so a key opened with any access can open subkeys; the new key's
  // access comes from the argument, not from this key.
  if (auto st = CheckOpen(Access{0}); !st) return Fail(st.error());
  return Descend(path, access, false);
}

Result<Key> Key::CreateSubKey(std::string_view path, Access access) const {
  // Creating needs write access on the parent, while the created key gets whatever access is asked
  // for.
  if (auto st = CheckOpen(kWrite); !st) return Fail(st.error());
  return Descend(path, access, true);
}

Result<Key> Key::Descend(std::string_view path, Access access, bool create) const {
  // Checked before any lookup, since SplitPath would pass a NUL through into a stored or compared
  // name.
  if (HasNul(path)) return Fail(BadParameter());
  if (create) {
    // The limits apply to every part of the path, existing or not, so creation refuses a path no
    // new key could have even when all of it already exists.
    if (auto st = CheckNewKeys(Depth(), SplitPath(path)); !st) return Fail(st.error());
  }
  auto walk = [&]() -> Result<Found> {
    // Runs in the same transaction as the walk, so a key deleted by another handle fails with
    // kKeyDeleted instead of walking from a dead id.
    if (auto st = CheckAlive(*store_, id_); !st) return Fail(st.error());
    return Walk(*store_, id_, path_, path, create);
  };
  // A plain open only reads; only creation needs a write transaction, because it may insert rows.
  auto found = create ? store_->Write(walk) : store_->Read(walk);
  if (!found) return Fail(found.error());
  // The new key shares this key's store and gets the full stored-case path that Walk built from
  // path_.
  return Key(store_, hive_, std::move(found->name), access, found->id);
}

// Recomputed from the path on each call: "A" backslash "B" is depth 2, and the root's empty path
// is depth 0.
size_t Key::Depth() const { return SplitPath(path_).size(); }

Status Key::CheckOpen(Access needed) const {
  // A default-constructed or closed key has no store.
  if (!store_) return Fail(BadHandle());
  // Every bit of needed must be present: a kRead key asked for kWrite gives 1 & 2 = 0 and is
  // refused.
  if ((access_ & needed) != needed) return Fail(Denied());
  return Ok();
}

void Key::Close() {
  // Dropping the shared store only detaches this handle; other keys of the hive keep their own
  // reference to it. Path and hive stay readable.
  store_.reset();
  id_ = 0;
}

// ---- enumeration ----

Result<std::vector<std::string>> Key::SubKeyNames() const {
  if (auto st = CheckOpen(kRead); !st) return Fail(st.error());
  return store_->Read([&]() -> Result<std::vector<std::string>> {
    if (auto st = CheckAlive(*store_, id_); !st) return Fail(st.error());
    // upper() folds only ASCII letters, matching the case-insensitive order the header promises.
    auto stmt = store_->Prepare("SELECT name FROM keys WHERE parent=? ORDER BY upper(name)");
    stmt.Bind(1, id_);
    std::vector<std::string> names;
    for (;;) {
      auto row = stmt.Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      names.push_back(stmt.Text(0));
    }
    return names;
  });
}

Result<std::vector<ValueInfo>> Key::Values() const {
  if (auto st = CheckOpen(kRead); !st) return Fail(st.error());
  return store_->Read([&]() -> Result<std::vector<ValueInfo>> {
    if (auto st = CheckAlive(*store_, id_); !st) return Fail(st.error());
    // rowid order is first-write order: the upsert in SetValue updates an existing row in place,
    // so rewriting a value keeps its position.
    auto stmt = store_->Prepare("SELECT name, type FROM vals WHERE key=? ORDER BY rowid");
    stmt.Bind(1, id_);
    std::vector<ValueInfo> values;
    for (;;) {
      auto row = stmt.Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      values.push_back(ValueInfo{stmt.Text(0), static_cast<ValueType>(stmt.Int(1))});
    }
    return values;
  });
}

// ---- reading ----

Result<RawValue> Key::GetValue(std::string_view name) const {
  if (auto st = CheckOpen(kRead); !st) return Fail(st.error());
  return store_->Read([&]() -> Result<RawValue> {
    if (auto st = CheckAlive(*store_, id_); !st) return Fail(st.error());
    return ReadValue(*store_, id_, name);
  });
}

Result<std::string> Key::GetString(std::string_view name) const {
  auto value = GetValue(name);
  if (!value) return Fail(value.error());
  // Both text types are read the same way, and the bytes are returned exactly as stored.
  if (value->type != kSz && value->type != kExpandSz) return Fail(kWrongType);
  return std::string(value->data.begin(), value->data.end());
}

Result<uint64_t> Key::GetInteger(std::string_view name) const {
  auto value = GetValue(name);
  if (!value) return Fail(value.error());
  // The size comes from the type and must match exactly: a kDword of 4 bytes gives size 4, a
  // kBinary gives 0 and fails, and a kQword holding 5 bytes fails too.
  size_t size = value->type == kDword ? 4 : value->type == kQword ? 8 : 0;
  if (size == 0 || value->data.size() != size) return Fail(kWrongType);
  uint64_t v = 0;
  // Assembles least significant byte first, the inverse of LittleEndian: {04, 03, 02, 01} gives
  // 0x01020304, and a DWORD leaves the top four bytes zero.
  for (size_t i = 0; i < size; ++i) v |= uint64_t{value->data[i]} << (8 * i);
  return v;
}

Result<std::vector<std::string>> Key::GetStrings(std::string_view name) const {
  auto value = GetValue(name);
  if (!value) return Fail(value.error());
  if (value->type != kMultiSz) return Fail(kWrongType);
  return DecodeStrings(value->data);
}

Result<std::vector<uint8_t>> Key::GetBinary(std::string_view name) const {
  auto value = GetValue(name);
  if (!value) return Fail(value.error());
  if (value->type != kBinary) return Fail(kWrongType);
  // Moves the bytes out of the local result instead of copying them.
  return std::move(value->data);
}

// ---- writing ----

Status Key::SetValue(std::string_view name, const RawValue& value) const {
  if (auto st = CheckOpen(kWrite); !st) return st;
  // Only the name is checked; the data bytes may hold anything.
  if (HasNul(name)) return Fail(BadParameter());
  return store_->Write([&]() -> Status {
    if (auto st = CheckAlive(*store_, id_); !st) return st;
    // On conflict only type and data change, and the names compare without case, so a value keeps
    // the case of its first write and its rowid.
    auto stmt = store_->Prepare(
        "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
    stmt.Bind(1, id_).Bind(2, name).Bind(3, int64_t{value.type}).BindBlob(4, value.data);
    return stmt.Run();
  });
}

Status Key::SetString(std::string_view name, std::string_view value) const {
  return SetValue(name, RawValue{kSz, std::vector<uint8_t>(value.begin(), value.end())});
}

Status Key::SetExpandString(std::string_view name, std::string_view value) const {
  return SetValue(name, RawValue{kExpandSz, std::vector<uint8_t>(value.begin(), value.end())});
}

Status Key::SetDword(std::string_view name, uint32_t value) const {
  return SetValue(name, RawValue{kDword, LittleEndian(value, 4)});
}

Status Key::SetQword(std::string_view name, uint64_t value) const {
  return SetValue(name, RawValue{kQword, LittleEndian(value, 8)});
}

Status Key::SetStrings(std::string_view name, const std::vector<std::string>& value) const {
  // A NUL inside one text would split it into two when decoded, so it is refused before encoding.
  for (const auto& text : value) {
    if (HasNul(text)) return Fail(BadParameter());
  }
  return SetValue(name, RawValue{kMultiSz, EncodeStrings(value)});
}

Status Key::SetBinary(std::string_view name, const std::vector<uint8_t>& value) const {
  return SetValue(name, RawValue{kBinary, value});
}

// ---- deleting ----

Status Key::DeleteValue(std::string_view name) const {
  if (auto st = CheckOpen(kWrite); !st) return st;
  return store_->Write([&]() -> Status {
    if (auto st = CheckAlive(*store_, id_); !st) return st;
    auto stmt = store_->Prepare("DELETE FROM vals WHERE key=? AND name=?");
    stmt.Bind(1, id_).Bind(2, name);
    if (auto st = stmt.Run(); !st) return st;
    // Changes counts the rows touched by the delete just run; zero means no value had that name.
    if (store_->Changes() == 0) return Fail(NotFound());
    return Ok();
  });
}

Status Key::DeleteSubKey(std::string_view path) const {
  if (auto st = CheckOpen(kWrite); !st) return st;
  // A path with no parts would name this key itself, so it is refused and a subkey delete never
  // removes the key it is called on.
  if (SplitPath(path).empty()) return Fail(BadParameter());
  return store_->Write([&]() -> Status {
    if (auto st = CheckAlive(*store_, id_); !st) return st;
    // The base is empty because only the found id is used here.
    auto found = Walk(*store_, id_, "", path, false);
    if (!found) return Fail(found.error());
    // Only direct children are looked for, and one is enough to refuse. Values of the subkey do
    // not block deletion; DeleteTree removes them along with it.
    auto children = store_->Prepare("SELECT 1 FROM keys WHERE parent=? LIMIT 1");
    children.Bind(1, found->id);
    auto row = children.Step();
    if (!row) return Fail(row.error());
    if (*row) return Fail(Denied());
    return DeleteTree(*store_, found->id);
  });
}

Status Key::DeleteSubKeyTree(std::string_view path) const {
  if (auto st = CheckOpen(kWrite); !st) return st;
  if (SplitPath(path).empty()) return Fail(BadParameter());
  return store_->Write([&]() -> Status {
    if (auto st = CheckAlive(*store_, id_); !st) return st;
    auto found = Walk(*store_, id_, "", path, false);
    if (!found) return Fail(found.error());
    return DeleteTree(*store_, found->id);
  });
}

Status DeleteKeyTree(Hive hive, std::string_view path) {
  // The root is opened with full access so that DeleteSubKeyTree's write check passes; a path with
  // no parts gets kInvalidParameter there.
  auto root = Key::Open(hive, "", kReadWrite);
  if (!root) return Fail(root.error());
  return root->DeleteSubKeyTree(path);
}

// ---- multi-string data ----

std::vector<uint8_t> EncodeStrings(const std::vector<std::string>& texts) {
  // {"a", "bc"} gives 'a', 0, 'b', 'c', 0, 0; an empty list gives a single 0, and {""} gives 0, 0.
  std::vector<uint8_t> data;
  for (const auto& text : texts) {
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
  }
  data.push_back(0);
  return data;
}

// Inverse of EncodeStrings: after the final NUL is dropped, each remaining NUL ends one text. For
// 'a', 0, 'b', 'c', 0, 0, end becomes 5 and the loop yields "a" and "bc"; for 0, 0 it yields one
// empty text; for a single 0 or empty data it yields none.
std::vector<std::string> DecodeStrings(const std::vector<uint8_t>& data) {
  std::vector<std::string> texts;
  size_t end = data.size();
  if (end > 0 && data[end - 1] == 0) --end;  // the list's closing '\0'
  size_t start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (data[i] == 0) {
      texts.emplace_back(reinterpret_cast<const char*>(data.data() + start), i - start);
      start = i + 1;
    }
  }
  // Picks up a last text when the data lacks its closing NUL, as in 'a', 0, 'b', which gives "a"
  // and "b".
  if (start < end)
    texts.emplace_back(reinterpret_cast<const char*>(data.data() + start), end - start);
  return texts;
}

}  // namespace trel::registry
