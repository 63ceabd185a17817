// While an object lives, SIGCHLD has its default action, so a child the library waits for
// keeps its exit status even in a caller that ignores SIGCHLD (the kernel would reap it and
// waitpid would fail with ECHILD). Other children of the caller that end meanwhile stay
// zombies until it reaps them; none is lost. Nested and concurrent holders share one change.
#ifndef LUMOPLATFORM_CHILDSTATUS_HPP
#define LUMOPLATFORM_CHILDSTATUS_HPP

namespace lumo {

class ChildStatusKept {
public:
    ChildStatusKept();
    ~ChildStatusKept();
    ChildStatusKept(const ChildStatusKept &) = delete;
    ChildStatusKept &operator=(const ChildStatusKept &) = delete;
};

}  // namespace lumo

#endif
