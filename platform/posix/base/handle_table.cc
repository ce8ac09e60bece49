#include "base/handle_table.h"

#include <mutex>
#include <unordered_map>

namespace base {

HandleObject::~HandleObject() = default;

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
  // Handle values are small multiples of 4 (as on Windows), never reused
  // within a process, so a stale value cannot alias a newer object.
  uintptr_t next = 0x100;
};

Table& GetTable() {
  static Table* table = new Table;  // outlives every static destructor
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> obj) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(obj));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE h) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

bool UnregisterHandle(HANDLE h) {
  std::shared_ptr<HandleObject> doomed;  // told and destroyed outside the lock
  Table& t = GetTable();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return false;
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  doomed->HandleClosed();
  return true;
}

size_t LiveHandleCount() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.objects.size();
}

}  // namespace base
