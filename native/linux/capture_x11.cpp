// Screen capture through XShm, one shared-memory image per thread reused while the monitor size
// stays the same.
#include "damage_x11.h"
#include "monitors_x11.h"
#include "screen_picture.h"
#include "services.h"
#include "x_connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <functional>
#include <vector>

namespace ostrel::native {
namespace {

// The thread's capture image and scratch memory, owned by its X connection.
class CaptureState : public XAttachment {
public:
    // The display is borrowed. It must still be open when this object is destroyed, because the
    // destructor detaches the segment through it.
    explicit CaptureState(Display *display) : m_display(display) {}
    ~CaptureState() override { releaseImage(); }

    // An XShm image of exactly width x height, created or recreated as needed; null on failure.
    XImage *image(XConnection &connection, int width, int height)
    {
        // A change in either dimension needs a new image, since the row stride and segment size
        // both depend on it.
        if (m_image && m_width == width && m_height == height)
            return m_image;
        releaseImage();
        Display *display = connection.display();
        Visual *visual = DefaultVisual(display, connection.screen());
        const int depth = DefaultDepth(display, connection.screen());
        // With null data this only works out the layout, such as bytes_per_line; the memory comes
        // below. The image keeps the address of m_shm, which is why that is a member and not a
        // local.
        XImage *image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &m_shm, width,
                                        height);
        if (!image)
            return nullptr;
        // Sized by the padded row length, not by width: at 32 bits per pixel, 1920 x 1080 gives
        // 7680 * 1080 = 8294400 bytes.
        m_shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * height,
                             IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            XDestroyImage(image);
            return nullptr;
        }
        m_shm.shmaddr = image->data = static_cast<char *>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        // shmat reports failure as -1, not null. The segment has to be removed here, as System V
        // segments outlive the process that made them.
        if (m_shm.shmaddr == reinterpret_cast<char *>(-1)) {
            shmctl(m_shm.shmid, IPC_RMID, nullptr);
            image->data = nullptr;
            XDestroyImage(image);
            return nullptr;
        }
        // XShmAttach only queues a request, so a refusal shows up after the round trip. The round
        // trip also has to come before the removal below, so that the server is attached by then.
        const bool attached = XShmAttach(display, &m_shm) && connection.syncAndCheck();
        // Marked for removal at once: the segment disappears with its last user, even if this
        // process is killed.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(m_shm.shmaddr);
            // The pixels belong to the segment just unmapped, so the image must not keep a pointer
            // to them when it is destroyed.
            image->data = nullptr;
            XDestroyImage(image);
            return nullptr;
        }
        // Stored only once everything has succeeded. After a failure m_image stays null and the
        // next call starts afresh.
        m_image = image;
        m_width = width;
        m_height = height;
        return m_image;
    }

    std::vector<std::uint8_t> &scaled() { return m_scaled; }

private:
    void releaseImage()
    {
        if (!m_image)
            return;
        XShmDetach(m_display, &m_shm);
        // Waits until the server has handled the detach before this side unmaps the memory and
        // drops the image.
        XSync(m_display, False);
        shmdt(m_shm.shmaddr);
        m_image->data = nullptr;
        XDestroyImage(m_image);
        m_image = nullptr;
    }

    Display *m_display;
    XShmSegmentInfo m_shm{};
    // Non-null exactly while m_shm is attached; m_width and m_height describe it only then.
    XImage *m_image = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::vector<std::uint8_t> m_scaled; // grown once per size, reused afterwards
};

// Holds no state of its own: image and scratch memory hang on the calling thread's connection, so
// one instance can serve several threads.
class X11ScreenCapturer final : public ScreenCapturer {
public:
    std::uint32_t displayCount() override
    {
        XConnection *connection = XConnection::forThisThread();
        if (!connection)
            return 0;
        return std::uint32_t(queryMonitors(*connection).size());
    }

    std::int32_t capture(std::uint32_t display, std::uint32_t largestWidth,
                         _OstrelFrameNative &frame) override
    {
        ScreenPixels grab;
        // The local variable hides the method of the same name, hence this->. OSTRELDESK_STATUS_OK
        // is zero, so a nonzero status ends the capture.
        if (const std::int32_t status = this->grab(display, largestWidth, nullptr, grab))
            return status;
        return deliverRgba(grab, frame);
    }

    std::int32_t captureI420(std::uint32_t display, std::uint32_t largestWidth, I420Sink &sink,
                             int &width, int &height) override
    {
        ScreenPixels grab;
        const I420Planes *planes = nullptr;
        // Runs before any pixel is read. The caller learns the size even when the sink refuses it,
        // and a zero status from grab means that planes was set.
        const std::int32_t status = this->grab(display, largestWidth, [&](int w, int h) {
            width = w;
            height = h;
            planes = sink.planesFor(w, h);
            return planes != nullptr;
        }, grab);
        if (status)
            return status;
        // One pass from the shared-memory image into the encoder's planes.
        return deliverI420(grab, *planes);
    }

private:
    // Reads monitor `display`, scaled to at most `largestWidth`. `accept`, when given, sees the
    // final size before any pixel is read and may refuse it (OSTRELDESK_STATUS_SIZE_MISMATCH).
    std::int32_t grab(std::uint32_t display, std::uint32_t largestWidth,
                      const std::function<bool(int, int)> &accept, ScreenPixels &out)
    {
        if (largestWidth == 0)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        XConnection *connection = XConnection::forThisThread();
        if (!connection)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (!connection->hasXShm())
            return OSTRELDESK_STATUS_UNSUPPORTED;
        const std::vector<MonitorRect> monitors = queryMonitors(*connection);
        // Checked before the index, so that a dropped connection is not reported as a bad monitor
        // number.
        if (connection->lost())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (display >= monitors.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        const MonitorRect monitor = monitors[display];

        int scaledWidth = 0, scaledHeight = 0;
        deliveredSize(monitor.width, monitor.height, largestWidth, scaledWidth, scaledHeight);
        if (accept && !accept(scaledWidth, scaledHeight))
            return OSTRELDESK_STATUS_SIZE_MISMATCH;

        // The cast relies on the Capture slot holding nothing but a CaptureState, which the first
        // capture on a thread puts there.
        auto *state = static_cast<CaptureState *>(
            connection->attachment(XConnection::Slot::Capture));
        if (!state) {
            connection->setAttachment(XConnection::Slot::Capture,
                                      std::make_unique<CaptureState>(connection->display()));
            state = static_cast<CaptureState *>(
                connection->attachment(XConnection::Slot::Capture));
        }
        // The image has the monitor's full size, since the server copies without scaling;
        // reduction happens afterwards.
        XImage *image = state->image(*connection, monitor.width, monitor.height);
        if (!image)
            return connection->lost() ? OSTRELDESK_STATUS_NO_DISPLAY
                                      : OSTRELDESK_STATUS_SYSTEM_FAILURE;
        // Masks apply to the 32-bit pixel value. In LSBFirst order a blue mask of 0xff puts blue
        // in the first byte, so the bytes run blue, green, red, unused; rgbx is the reverse.
        const bool bgrx = image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                          image->blue_mask == 0xff;
        const bool rgbx = image->red_mask == 0xff && image->green_mask == 0xff00 &&
                          image->blue_mask == 0xff0000;
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || !(bgrx || rgbx))
            return OSTRELDESK_STATUS_UNSUPPORTED;

        DamageTracker &damage = DamageTracker::instance();
        // Has to precede the copy: clearing the change record afterwards would lose a change drawn
        // between the two.
        damage.beginCapture(display, monitor);
        if (!XShmGetImage(connection->display(), connection->root(), image, monitor.x, monitor.y,
                          AllPlanes) ||
            !connection->syncAndCheck()) {
            damage.captureFailed(display);
            if (connection->lost())
                return OSTRELDESK_STATUS_NO_DISPLAY;
            // The screen shrank between the geometry query and the copy (a mode change in
            // progress): nothing to show right now, the next call sees the new layout.
            return OSTRELDESK_STATUS_NO_FRAME;
        }

        // A view of the shared memory, not a copy. Passing bgrx alone is enough, because anything
        // but the two accepted orders was turned away above.
        const ScreenPixels whole{reinterpret_cast<const std::uint8_t *>(image->data),
                                 image->bytes_per_line, monitor.width, monitor.height, bgrx};
        // The result may point into the shared image or the scratch memory, which this thread's
        // next capture overwrites, so callers convert it at once.
        if (!scaleScreen(whole, scaledWidth, scaledHeight, state->scaled(), out))
            return OSTRELDESK_STATUS_SYSTEM_FAILURE;
        return OSTRELDESK_STATUS_OK;
    }
};

} // namespace

ScreenCapturer &x11ScreenCapturer()
{
    static X11ScreenCapturer instance;
    return instance;
}

} // namespace ostrel::native
