#pragma once
// A turn that a thread holds while others wait for it, kept while the thread works and given
// up only once the thread is about to block. The stdio server's reader uses it: the thread
// that read a request answers it and reads the next one itself, so a stream of calls one after
// another needs no other thread woken; the turn to read passes on as soon as the answer would
// make the input wait.
//
// Code about to wait for something slow (a connect, a child process, a lock held across one,
// a file read) calls give_up() first. A wait in poll() may instead add watched() to its
// descriptors and call give_up() once that one is ready: the turn then passes only when there
// is input to read. Without a turn held on the calling thread both do nothing.
namespace lorimet::support::turn {

// The turn held by the current thread for the lifetime of this object: `give_up(context)`
// passes it on, at most once; `watched` is the descriptor whose readiness means someone waits
// for the turn (-1: none).
class Held {
 public:
  using GiveUp = void (*)(void* context);
  Held(int watched, GiveUp give_up, void* context) noexcept
      : watched_(watched), give_up_(give_up), context_(context), outer_(current_) {
    current_ = this;
  }
  ~Held() { current_ = outer_; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  static void give_up() noexcept {
    Held* held = current_;
    if (held == nullptr || held->given_up_) return;
    held->given_up_ = true;
    held->give_up_(held->context_);
  }
  static int watched() noexcept {
    const Held* held = current_;
    return held == nullptr || held->given_up_ ? -1 : held->watched_;
  }
  bool given_up() const noexcept { return given_up_; }

 private:
  int watched_;
  GiveUp give_up_;
  void* context_;
  Held* outer_;
  bool given_up_ = false;
  static inline thread_local Held* current_ = nullptr;
};

inline void give_up() noexcept { Held::give_up(); }
inline int watched() noexcept { return Held::watched(); }

}  // namespace lorimet::support::turn
