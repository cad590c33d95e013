/*
 * Spaces out the requests of one translation run. take_slot hands out start times one interval
 * apart, ease shortens that interval after a success, and back_off lengthens it and moves the next
 * start time later. The pacer itself does not sleep: the caller waits for its slot through the
 * clock kept here.
 */
#include "engine/backend/translate/translate.h"

#include <algorithm>
#include <thread>

namespace orvek {

TranslateClock real_translate_clock() {
  return TranslateClock{[] { return std::chrono::steady_clock::now(); },
                        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

// clock_ is declared ahead of not_before_, so it is ready when not_before_ reads it.
TranslatePacer::TranslatePacer(std::chrono::nanoseconds interval, TranslateClock clock)
    : clock_(clock.now && clock.sleep ? std::move(clock) : real_translate_clock()),
      not_before_(clock_.now()),
      interval_(interval) {}

// With an interval of 250 ms, four calls at time 0 return 0, 250, 500 and 750 ms. Idle time is not
// saved up for a later burst.
TranslatePacer::TimePoint TranslatePacer::take_slot() {
  std::lock_guard not_before_lock(not_before_mutex_);
  const TimePoint slot = std::max(clock_.now(), not_before_);
  std::lock_guard interval_lock(interval_mutex_);
  not_before_ = slot + interval_;
  return slot;
}

void TranslatePacer::ease() {
  std::lock_guard lock(interval_mutex_);
  interval_ = interval_ * 9 / 10;
  if (interval_ <= kPacerMinInterval) interval_ = kPacerMinInterval;
}

void TranslatePacer::back_off(std::chrono::nanoseconds wait) {
  wait = std::max(wait, std::chrono::nanoseconds::zero());
  std::lock_guard not_before_lock(not_before_mutex_);
  std::lock_guard interval_lock(interval_mutex_);
  // At 250 ms, a wait of 5 s gives max(500 ms, 1.25 s) = 1.25 s.
  interval_ = std::min(std::max(2 * interval_, wait / 4), kPacerMaxInterval);
  not_before_ = std::max(not_before_, clock_.now() + wait);
}

TranslatePacer::TimePoint TranslatePacer::not_before() const {
  std::lock_guard lock(not_before_mutex_);
  return not_before_;
}

std::chrono::nanoseconds TranslatePacer::interval() const {
  std::lock_guard lock(interval_mutex_);
  return interval_;
}

void translate_pacer(TranslatePacer& pacer, std::chrono::nanoseconds wait) { pacer.back_off(wait); }

}  // namespace orvek
