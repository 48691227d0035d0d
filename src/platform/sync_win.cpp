#include <windows.h>

#include "platform/sync.h"

namespace cv {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {
PSRWLOCK Srw(void*& slot) { return reinterpret_cast<PSRWLOCK>(&slot); }
}  // namespace

void Mutex::lock() { ::AcquireSRWLockExclusive(Srw(m_lock)); }
bool Mutex::try_lock() { return ::TryAcquireSRWLockExclusive(Srw(m_lock)) != 0; }
void Mutex::unlock() { ::ReleaseSRWLockExclusive(Srw(m_lock)); }

void ConditionVariable::notify_one() { ::WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_variable)); }
void ConditionVariable::notify_all() {
  ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&m_variable));
}

void ConditionVariable::Sleep(Mutex& held, std::uint32_t ms) {
  // A time-out (false, ERROR_TIMEOUT) is no failure: the caller looks at its
  // predicate and the clock again.
  ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&m_variable), Srw(held.m_lock), ms, 0);
}

}  // namespace cv
