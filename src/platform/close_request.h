#pragma once
// The installer's request that every running copy of the program end before it replaces the
// program's files. On Windows it is the named manual-reset event kCloseRequestEventName in the
// user's session: the installer opens it, sets it, waits for the processes to go and resets it
// before it starts the new version. Other systems update through their package manager, and
// there nothing ever asks.

#include <QObject>

#include <memory>

namespace ostrel {

// The event's name (Windows): the installer script names the same.
inline constexpr const wchar_t *kCloseRequestEventName = L"Local\\OstrelDesk.CloseForUpdate";

// Event thread. `requested` is emitted once, the first time the request is seen; a process that
// starts while the request is set sees it at once.
class CloseRequestWatch : public QObject {
    Q_OBJECT
public:
    // Never emits where the system has no such request, or where the event cannot be made.
    static std::unique_ptr<CloseRequestWatch> start();
    ~CloseRequestWatch() override;

signals:
    void requested();

private:
    CloseRequestWatch() = default;
    struct Native;
    std::unique_ptr<Native> m_native;
};

} // namespace ostrel
