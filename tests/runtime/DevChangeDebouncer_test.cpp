// The pacing of listener calls, against a fake clock, mutex, timer and
// listener. Each case is a trace of what the series asked of its host: per
// event ("E8000:") and per tick ("T3:"), the mutex tries (0 ms) and waits
// (200 ms) with their results, listener calls (with a nonzero answer),
// pauses, the timer's start and stop, the mutex release, and after each event
// the countdown.

#include "runtime/DevChangeDebouncer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/KernelObjects.h"

namespace {

// Beyond kLastTick, so a mutex freed from this tick on stays busy for the whole run.
constexpr int kNever = 1000;
// Well past the longest series, which is 20 ticks, and the latest event, at tick 8. A call or tick
// too many would therefore still land in the trace.
constexpr int kLastTick = 60;

struct TimedEvent {
  int nTick;  // delivered after this tick (0: before the first)
  uint32_t dwEvent;
};

// The table fills this by position, so the order of the members matters: a new one belongs at the
// end, with a default.
struct Scenario {
  const char* name;
  std::vector<TimedEvent> events;
  std::string expected;
  // The mutex is held by another process until this tick's wait.
  int nLockFreeFromTick = 0;
  // The holder has died: the first acquisition comes back abandoned.
  bool bAbandoned = false;
  // The listener's answers by call, from the first; 0 after them.
  std::vector<int32_t> answers = {};
  uint32_t dwStartTick = 100000;
  bool bLowIntegrity = false;
};

// Time moves in two places, BeginStep and Sleep. Waiting for the mutex takes no time on this
// clock, however long the requested wait.
class FakeHost final : public CDevChangeDebouncer::IHost {
 public:
  // The scenario is kept by reference and must outlive the host, so a temporary must not be
  // passed.
  explicit FakeHost(const Scenario& s) : m_s(s) {}

  uint32_t GetTickCount() override { return m_dwNow; }
  void Sleep(uint32_t dwMilliseconds) override {
    Trace("sleep:" + std::to_string(dwMilliseconds));
    // The pause shows in the clock until the next BeginStep, which sets the time from the tick
    // number again. A pause of 1000 ms thus does not shift later ticks.
    m_dwNow += dwMilliseconds;
  }
  uint32_t WaitEnumMutex(uint32_t dwMilliseconds) override {
    std::string what = dwMilliseconds == 0 ? "try" : dwMilliseconds == 200 ? "wait" : "wait" + std::to_string(dwMilliseconds);
    // Availability depends on the tick number alone. With nLockFreeFromTick = 5 the tries at ticks
    // 0 to 4 are busy and the one at tick 5 succeeds.
    if (m_nTick < m_s.nLockFreeFromTick) {
      Trace(what + ":busy");
      return QV_WAIT_TIMEOUT;
    }
    // Counted before the abandoned case is told apart, because an abandoned mutex is owned by the
    // waiter too and has to be released like any other.
    ++m_nHeld;
    if (m_s.bAbandoned && !m_bAbandonedSeen) {
      m_bAbandonedSeen = true;
      Trace(what + ":abandoned");
      return QV_WAIT_ABANDONED;
    }
    Trace(what + ":ok");
    return QV_WAIT_OBJECT_0;
  }
  void ReleaseEnumMutex() override {
    Trace("release");
    // Not clamped at zero: one release too many leaves -1, which the final check for 0 catches
    // just as it does a missing release.
    --m_nHeld;
  }
  void StartTimer(uint32_t dwPeriodMs) override {
    // The usual period of 300 ms gets the short token. Another period would appear as a number and
    // break the comparison, and the wait lengths above are handled the same way.
    Trace(dwPeriodMs == 300 ? "arm" : "arm:" + std::to_string(dwPeriodMs));
    m_bArmed = true;
  }
  void StopTimer() override {
    Trace("stop");
    m_bArmed = false;
  }
  int32_t OnDevChange() override {
    // Answers are consumed across the whole scenario, not per series, and immediate calls on an
    // event take one as well.
    const size_t n = m_nCalls++;
    const int32_t r = n < m_s.answers.size() ? m_s.answers[n] : 0;
    Trace(r != 0 ? "call=" + std::to_string(r) : "call");
    return r;
  }

  void BeginStep(int nTick, const std::string& label) {
    m_nTick = nTick;
    // Unsigned arithmetic wraps on purpose. From 0xFFFFFE00, tick 1 is at 0xFFFFFF2C and tick 2,
    // 600 ms after the start, at 0x58.
    m_dwNow = m_s.dwStartTick + static_cast<uint32_t>(nTick) * 300u;
    if (!m_trace.empty()) m_trace += " | ";
    m_trace += label + ":";
  }
  void Trace(const std::string& token) { m_trace += " " + token; }

  const std::string& GetTrace() const { return m_trace; }
  bool IsArmed() const { return m_bArmed; }
  int HeldCount() const { return m_nHeld; }

 private:
  const Scenario& m_s;
  uint32_t m_dwNow = 0;
  int m_nTick = 0;
  size_t m_nCalls = 0;
  int m_nHeld = 0;  // acquisitions not yet released
  bool m_bAbandonedSeen = false;
  bool m_bArmed = false;
  std::string m_trace;
};

// " | T<from>: what | ... | T<to>: what".
std::string Ticks(int nFrom, int nTo, const std::string& what) {
  std::string s;
  // For example, Ticks(1, 2, "call") gives " | T1: call | T2: call". The leading separator lets
  // the result be appended straight to an event's text.
  for (int k = nFrom; k <= nTo; ++k) s.append(" | T").append(std::to_string(k)).append(": ").append(what);
  return s;
}

// Within one tick the timer comes before the events, so an event at tick 4 follows the call of T4.
// An armed timer first fires on the next tick, and the loop runs to the end even after the series
// has stopped.
std::string RunScenario(const Scenario& s, FakeHost& host, CDevChangeDebouncer& series) {
  for (int tick = 0; tick <= kLastTick; ++tick) {
    // Only a running timer wakes the monitor.
    if (tick > 0 && host.IsArmed()) {
      host.BeginStep(tick, std::string("T").append(std::to_string(tick)));
      series.OnTimer();
    }
    for (const TimedEvent& e : s.events) {
      // Events with the same tick are delivered in the order of the list.
      if (e.nTick != tick) continue;
      // Large enough for any value: "E", at most eight hex digits and the terminator take 10
      // bytes.
      char label[16];
      std::snprintf(label, sizeof label, "E%04x", e.dwEvent);
      host.BeginStep(tick, label);
      series.OnDeviceChange(e.dwEvent);
      host.Trace("c=" + std::to_string(series.GetCountdown()));
    }
  }
  return host.GetTrace();
}

TEST(DevChangeDebouncer, Scenarios) {
  // The countdown starts at 10 and drops by one per tick, so the tenth call is the last and the
  // stop and the release follow it in the same step.
  const std::string tenCalls = Ticks(1, 9, "call") + " | T10: call stop release";
  // A later event raises the countdown without adding to it. An arrival after T4 finds 6 left and
  // sets 10, so the series ends at T14; a removal after T8 finds 2 left and sets 3, ending it at
  // T11. The restart cases depend on the distance between starts: 2 ticks are 600 ms, within the
  // 2001 ms, while 7 ticks are 2100 ms and outside it.
  const Scenario scenarios[] = {
      {"arrival with the mutex free: it is taken at the event, ten calls, then released",
       {{0, kDevEventArrival}},
       "E8000: try:ok arm c=10" + tenCalls},
      {"the listener deals with the change on tick 3",
       {{0, kDevEventArrival}},
       "E8000: try:ok arm c=10 | T1: call | T2: call | T3: call=1 stop release",
       0, false, {0, 0, 1}},
      {"removal dealt with by the immediate call: no timer, no mutex",
       {{0, kDevEventRemoveComplete}},
       "E8004: call=1 c=0",
       0, false, {1}},
      {"removal not dealt with: the immediate call and three ticks",
       {{0, kDevEventRemoveComplete}},
       "E8004: call try:ok arm c=3 | T1: call | T2: call | T3: call stop release"},
      {"mutex held elsewhere, freed before tick 5: one call when it comes",
       {{0, kDevEventArrival}},
       "E8000: try:busy arm c=20" + Ticks(1, 4, "wait:busy") + " | T5: wait:ok call stop release",
       5},
      {"mutex never free: one call on the twentieth tick, without it",
       {{0, kDevEventArrival}},
       "E8000: try:busy arm c=20" + Ticks(1, 19, "wait:busy") + " | T20: wait:busy call stop",
       kNever},
      {"a second arrival during the series raises the countdown only",
       {{0, kDevEventArrival}, {4, kDevEventArrival}},
       "E8000: try:ok arm c=10" + Ticks(1, 4, "call") + " | E8000: c=10" + Ticks(5, 13, "call") +
           " | T14: call stop release"},
      {"a removal during an arrival series calls at once and joins it",
       {{0, kDevEventArrival}, {8, kDevEventRemoveComplete}},
       "E8000: try:ok arm c=10" + Ticks(1, 8, "call") + " | E8004: call c=3" + Ticks(9, 10, "call") +
           " | T11: call stop release"},
      {"a new series within 2001 ms of the last start pauses 1000 ms and scans once",
       {{0, kDevEventArrival}, {2, kDevEventArrival}},
       "E8000: try:ok arm c=10 | T1: call=1 stop release | E8000: sleep:1000 arm c=10"
       " | T3: wait:ok call stop release",
       0, false, {1}},
      {"the same across the wrap of the tick count",
       {{0, kDevEventArrival}, {2, kDevEventArrival}},
       "E8000: try:ok arm c=10 | T1: call=1 stop release | E8000: sleep:1000 arm c=10"
       " | T3: wait:ok call stop release",
       0, false, {1}, 0xFFFFFE00u},
      {"a new series 2100 ms after the last start tries the mutex again",
       {{0, kDevEventArrival}, {7, kDevEventArrival}},
       "E8000: try:ok arm c=10 | T1: call=1 stop release | E8000: try:ok arm c=10" + Ticks(8, 16, "call") +
           " | T17: call stop release",
       0, false, {1}},
      {"abandoned at the event counts as acquired and is released at the end",
       {{0, kDevEventArrival}},
       "E8000: try:abandoned arm c=10" + tenCalls,
       0, true},
      {"abandoned at a tick counts as acquired: one call, released",
       {{0, kDevEventArrival}},
       "E8000: try:busy arm c=20 | T1: wait:busy | T2: wait:busy | T3: wait:abandoned call stop release",
       3, true},
      {"0x0800 dealt with at once still calls once more on the tick",
       {{0, kDevEventArrivalScan}},
       "E0800: call=1 try:ok arm c=1 | T1: call=1 stop release",
       0, false, {1, 1}},
      {"0x0800 not dealt with: ten ticks like an arrival",
       {{0, kDevEventArrivalScan}},
       "E0800: call try:ok arm c=10" + tenCalls},
      {"0x0804 behaves as a removal",
       {{0, kDevEventRemovalScan}, {5, kDevEventRemovalScan}},
       "E0804: call try:ok arm c=3 | T1: call | T2: call | T3: call stop release | E0804: call=1 c=0",
       0, false, {0, 0, 0, 0, 1}},
      {"other events are ignored",
       {{0, 0x0007}, {0, 0x8003}},
       "E0007: c=0 | E8003: c=0"},
      {"a low-integrity process never touches the mutex",
       {{0, kDevEventArrival}},
       "E8000: arm c=10" + Ticks(1, 9, "call") + " | T10: call stop",
       kNever, false, {}, 100000, true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh host and series per row, as both carry state such as the last start. The host is
    // declared first, so it is destroyed after the series that refers to it.
    FakeHost host(s);
    CDevChangeDebouncer series(host, s.bLowIntegrity);
    EXPECT_EQ(RunScenario(s, host, series), s.expected);
    // Whatever way a scenario ends, it must come to rest: timer off, nothing pending, and as many
    // releases as acquisitions. The host's count checks this independently of what the series says
    // about itself.
    EXPECT_FALSE(series.IsTimerRunning());
    EXPECT_FALSE(series.OwnsEnumMutex());
    EXPECT_EQ(series.GetPending(), 0u);
    EXPECT_EQ(host.HeldCount(), 0);
  }
}

// The series keeps the tick of the event that armed the timer (taken before
// any pause), which the next series compares against.
TEST(DevChangeDebouncer, ArmTickIsTheEventsTickBeforeThePause) {
  // The single answer 1 ends the first series at its first tick; later calls get 0, so the removal
  // below is not dealt with at once and starts a second series.
  Scenario s{"", {}, "", 0, false, {1}};
  FakeHost host(s);
  CDevChangeDebouncer series(host, false);
  // Needed before the first event, because the host's clock reads 0 until a step has been set.
  host.BeginStep(0, "E");
  series.OnDeviceChange(kDevEventArrival);
  EXPECT_EQ(series.GetLastArmTick(), 100000u);
  EXPECT_EQ(series.GetPending(), kDevPendingArrival);
  host.BeginStep(1, "T1");
  series.OnTimer();
  host.BeginStep(2, "E");
  series.OnDeviceChange(kDevEventRemoveComplete);
  // Tick 2 is 100000 + 2 * 300 = 100600. The pause has moved the clock to 101600 by the time the
  // timer is armed, so a tick read after it would fail here.
  EXPECT_EQ(series.GetLastArmTick(), 100600u);
  EXPECT_EQ(series.GetPending(), kDevPendingArrival | kDevPendingRemoval);
  EXPECT_NE(host.GetTrace().find("sleep:1000"), std::string::npos) << host.GetTrace();
}

// Stopping the monitor mid-series ends it without a call and gives the mutex
// back; a wake that was under way afterwards changes nothing.
TEST(DevChangeDebouncer, StopEndsARunningSeriesAndReleases) {
  // Without answers the listener returns 0, so after T1 the series would have nine ticks to go and
  // it is Stop that ends it.
  Scenario s{"", {}, ""};
  FakeHost host(s);
  CDevChangeDebouncer series(host, false);
  host.BeginStep(0, "E8000");
  series.OnDeviceChange(kDevEventArrival);
  host.BeginStep(1, "T1");
  series.OnTimer();
  host.BeginStep(2, "stop");
  series.Stop();
  host.BeginStep(3, "T3");
  // Called directly, without the IsArmed check of RunScenario, to play a timer wake that arrives
  // after the stop.
  series.OnTimer();
  host.BeginStep(4, "stop");
  series.Stop();
  // The last two steps are empty: the late wake makes no call, and the second Stop neither stops
  // the timer nor releases the mutex again. There is no "c=" here, as that token is added by
  // RunScenario.
  EXPECT_EQ(host.GetTrace(), "E8000: try:ok arm | T1: call | stop: stop release | T3: | stop:");
  EXPECT_FALSE(series.IsTimerRunning());
  EXPECT_EQ(series.GetCountdown(), 0);
  EXPECT_EQ(host.HeldCount(), 0);
}

}  // namespace
