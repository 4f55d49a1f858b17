/*
 * Tests the event log: writing events with create_event inside a transaction or with CreateEvent,
 * reading them with ListAllEvents and ListUserEvents, and how an event's data object is stored and
 * read back. Each test runs on the SeededStore fixture and uses its db, query, count, sql and Try
 * helpers. EventLog adds stored_data, which reads the raw data column so the stored text can be
 * checked apart from the parsed Event.
 */
#include "store/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/seeded_store.h"

namespace vo {
namespace {

using testing::SeededStore;

class EventLog : public SeededStore {
 protected:
  // Reads the raw text of one row's data column. It returns an empty string when no row has that
  // id, because the callback then never runs.
  std::string stored_data(int64_t id) {
    std::string text;
    db->begin(
        [&](Tx& tx) { query(tx, "select data from events where id = ?", {id}, [&](std::string d) { text = d; }); });
    return text;
  }
};

// Writes 151 events against a cap of 150, all in one transaction. The oldest event is trimmed and
// the rest come back newest first, so n runs from 151 at the front down to 2 at the back.
TEST_F(EventLog, KeepsTheNewest150) {
  db->begin([](Tx& tx) {
    for (int i = 1; i <= 151; ++i) create_event(tx, "container-started", "admin", "127.0.0.1", EventData{{"n", i}});
  });
  EXPECT_EQ(count("select count(*) from events"), 150);
  auto events = ListAllEvents(1000);
  ASSERT_EQ(events.size(), 150u);
  EXPECT_EQ(events.front().data.at("n"), 151);
  EXPECT_EQ(events.back().data.at("n"), 2);  // the first one written is gone
  // Ids strictly decrease along the list, which is the newest-first order the front and back
  // checks depend on.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i - 1].id, events[i].id);
  // Each write trims on its own, also in separate transactions.
  CreateEvent("container-stopped", "admin", "127.0.0.1");
  EXPECT_EQ(count("select count(*) from events"), 150);
  EXPECT_EQ(ListAllEvents(1).at(0).event, "container-stopped");
  // After the 152nd write, the list holds the new event at the front and then n from 151 down to
  // 3, so the 150th entry is n=3.
  EXPECT_EQ(ListAllEvents(150).back().data.at("n"), 3);
}

TEST_F(EventLog, DataIsStoredWithSortedKeysAndAbsentDataReadsEmpty) {
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  CreateEvent(
      "reseller-created", "admin", "192.0.2.1",
      EventData{{"uuid", "u-1"}, {"name", "Reseller One"}, {"apps", {"b", "a"}}, {"nested", {{"z", 1}, {"y", 2}}}});
  CreateEvent("client-authenticated", "r1", "192.0.2.2");
  auto events = ListAllEvents(10);
  ASSERT_EQ(events.size(), 2u);

  const Event& login = events[0];
  EXPECT_EQ(login.event, "client-authenticated");
  EXPECT_EQ(login.username, "r1");
  EXPECT_EQ(login.remote_address, "192.0.2.2");
  EXPECT_TRUE(login.data.empty());
  // An event written without data stores the JSON text null, yet it reads back as an empty object.
  EXPECT_EQ(stored_data(login.id), "null");
  // ordered_json keeps the key order produced by the Event's conversion, so the dump can be
  // compared as one string. The timestamp is erased because it varies, and it is checked on its
  // own below.
  nlohmann::ordered_json record = login;
  record.erase("timestamp");
  EXPECT_EQ(record.dump(),
            R"({"id":)" + ToText(login.id) +
                R"(,"username":"r1","event":"client-authenticated","remote_address":"192.0.2.2","data":{}})");
  // The timestamp is serialized as whole seconds since the epoch, taken from the stored time
  // point.
  EXPECT_EQ(nlohmann::json(login)["timestamp"],
            std::chrono::duration_cast<std::chrono::seconds>(login.when.time_since_epoch()).count());

  const Event& created = events[1];
  // Object keys at every depth are stored sorted ("apps" before "name", "y" before "z"), while
  // array elements keep the order they were written in.
  EXPECT_EQ(stored_data(created.id), R"({"apps":["b","a"],"name":"Reseller One","nested":{"y":2,"z":1},"uuid":"u-1"})");
  EXPECT_EQ(created.data.at("name"), "Reseller One");
  // The stored time is truncated to whole seconds. The lower bound is therefore cast the same way
  // and taken one second early.
  EXPECT_GE(created.when, std::chrono::time_point_cast<std::chrono::seconds>(before));
  EXPECT_LE(created.when, std::chrono::system_clock::now());

  // Text that is not UTF-8 does not fail the operation that records it.
  CreateEvent("container-renamed", "admin", "::1", EventData{{"name", std::string("bad\xff")}});
  // The invalid byte comes back replaced in the stored text instead of making the write raise.
  EXPECT_EQ(ListAllEvents(1).at(0).data.at("name"), "bad\xEF\xBF\xBD");
}

TEST_F(EventLog, UserEventsAreTheNewestOfExactlyThatName) {
  // Each pass writes one "alice" event. It writes an "Alice" event on i = 0, 3, 6, 9 and 12 and a
  // "bob" event on i = 0, 5 and 10. So bob has 3 events, and the differently cased Alice rows must
  // not count as alice's.
  db->begin([](Tx& tx) {
    for (int i = 0; i < 15; ++i) {
      create_event(tx, "container-started", "alice", "", EventData{{"i", i}});
      if (i % 3 == 0) create_event(tx, "container-started", "Alice", "", std::nullopt);
      if (i % 5 == 0) create_event(tx, "container-started", "bob", "", std::nullopt);
    }
  });
  auto events = ListUserEvents("alice", 10);
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].username, "alice");
    // Newest first: the ten newest alice rows carry i = 14 down to 5.
    EXPECT_EQ(events[i].data.at("i"), 14 - static_cast<int>(i));
  }
  EXPECT_EQ(ListUserEvents("bob", 10).size(), 3u);
  EXPECT_EQ(ListUserEvents("nobody", 10).size(), 0u);
  // A limit of zero returns no rows, not all of them.
  EXPECT_EQ(ListAllEvents(0).size(), 0u);
}

TEST_F(EventLog, StoredDataThatIsNotAnObjectRaises) {
  // Malformed JSON, an array and a bare number are each rejected on read, because only an object
  // can become EventData.
  for (const char* text : {"{broken", "[1,2]", "7"}) {
    // Each case starts from an empty table, so the one inserted row is the only row read.
    sql("delete from events");
    sql("insert into events(type, timestamp, data, user, remote_address) values ('x', 0, ?, 'admin', '')", {text});
    auto caught = Try([] { ListAllEvents(10); });
    ASSERT_TRUE(caught.raised()) << text;
    EXPECT_FALSE(caught.error()->message().empty());
  }
}

}  // namespace
}  // namespace vo
