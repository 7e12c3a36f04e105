// Screen capture through XShm, one shared-memory image per thread reused while the monitor size
// stays the same.
#include "buffer_pool.h"
#include "damage_x11.h"
#include "monitors_x11.h"
#include "services.h"
#include "x_connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <functional>
#include <vector>

namespace ostrel::native {
namespace {

// Pixel layout of a 32-bit ZPixmap on a little-endian TrueColor visual: bytes B, G, R, pad.
// Out: R, G, B, 255. The loop is simple enough for the compiler to vectorise per CPU.
__attribute__((target_clones("avx2", "default"))) void bgrxToRgba(const std::uint8_t *src,
                                                                    int srcStride,
                                                                    std::uint8_t *dst, int width,
                                                                    int height)
{
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const std::uint32_t *>(src + std::size_t(y) * srcStride);
        auto *out = reinterpret_cast<std::uint32_t *>(dst + std::size_t(y) * width * 4);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = in[x];
            out[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        }
    }
}

// Same for a visual whose red is the low byte (bytes R, G, B, pad): only the alpha changes.
__attribute__((target_clones("avx2", "default"))) void rgbxToRgba(const std::uint8_t *src,
                                                                    int srcStride,
                                                                    std::uint8_t *dst, int width,
                                                                    int height)
{
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const std::uint32_t *>(src + std::size_t(y) * srcStride);
        auto *out = reinterpret_cast<std::uint32_t *>(dst + std::size_t(y) * width * 4);
        for (int x = 0; x < width; ++x)
            out[x] = in[x] | 0xff000000u;
    }
}

// The thread's capture image and scratch memory, owned by its X connection.
class CaptureState : public XAttachment {
public:
    explicit CaptureState(Display *display) : m_display(display) {}
    ~CaptureState() override { releaseImage(); }

    // An XShm image of exactly width x height, created or recreated as needed; null on failure.
    XImage *image(XConnection &connection, int width, int height)
    {
        if (m_image && m_width == width && m_height == height)
            return m_image;
        releaseImage();
        Display *display = connection.display();
        Visual *visual = DefaultVisual(display, connection.screen());
        const int depth = DefaultDepth(display, connection.screen());
        XImage *image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &m_shm, width,
                                        height);
        if (!image)
            return nullptr;
        m_shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * height,
                             IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            XDestroyImage(image);
            return nullptr;
        }
        m_shm.shmaddr = image->data = static_cast<char *>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        if (m_shm.shmaddr == reinterpret_cast<char *>(-1)) {
            shmctl(m_shm.shmid, IPC_RMID, nullptr);
            image->data = nullptr;
            XDestroyImage(image);
            return nullptr;
        }
        const bool attached = XShmAttach(display, &m_shm) && connection.syncAndCheck();
        // Marked for removal at once: the segment disappears with its last user, even if this
        // process is killed.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(m_shm.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            return nullptr;
        }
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
        XSync(m_display, False);
        shmdt(m_shm.shmaddr);
        m_image->data = nullptr;
        XDestroyImage(m_image);
        m_image = nullptr;
    }

    Display *m_display;
    XShmSegmentInfo m_shm{};
    XImage *m_image = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::vector<std::uint8_t> m_scaled; // grown once per size, reused afterwards
};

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
        Grab grab;
        if (const std::int32_t status = this->grab(display, largestWidth, nullptr, grab))
            return status;
        const std::size_t length = std::size_t(grab.width) * grab.height * 4;
        std::uint8_t *pixels = takeBuffer(length);
        if (!pixels)
            return OSTRELDESK_STATUS_OUT_OF_MEMORY;
        if (grab.bgrx)
            bgrxToRgba(grab.pixels, grab.stride, pixels, grab.width, grab.height);
        else
            rgbxToRgba(grab.pixels, grab.stride, pixels, grab.width, grab.height);
        frame.data = pixels;
        frame.length = std::int64_t(length);
        frame.width = std::uint32_t(grab.width);
        frame.height = std::uint32_t(grab.height);
        return OSTRELDESK_STATUS_OK;
    }

    std::int32_t captureI420(std::uint32_t display, std::uint32_t largestWidth, I420Sink &sink,
                             int &width, int &height) override
    {
        Grab grab;
        const I420Planes *planes = nullptr;
        const std::int32_t status = this->grab(display, largestWidth, [&](int w, int h) {
            width = w;
            height = h;
            planes = sink.planesFor(w, h);
            return planes != nullptr;
        }, grab);
        if (status)
            return status;
        // One pass from the shared-memory image into the encoder's planes. libyuv names formats
        // by their 32-bit word: its "ARGB" is B, G, R, A in memory (our BGRX), "ABGR" is R, G, B, A.
        const auto convert = grab.bgrx ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
        if (convert(grab.pixels, grab.stride, planes->y, planes->strideY, planes->u,
                    planes->strideU, planes->v, planes->strideV, grab.width, grab.height) != 0)
            return OSTRELDESK_STATUS_SYSTEM_FAILURE;
        return OSTRELDESK_STATUS_OK;
    }

private:
    // The monitor's pixels as the X server left them (or scaled down), still in its layout.
    struct Grab {
        const std::uint8_t *pixels = nullptr;
        int stride = 0;
        int width = 0;
        int height = 0;
        bool bgrx = true; // else R, G, B, pad
    };

    // Reads monitor `display`, scaled to at most `largestWidth`. `accept`, when given, sees the
    // final size before any pixel is read and may refuse it (OSTRELDESK_STATUS_SIZE_MISMATCH).
    std::int32_t grab(std::uint32_t display, std::uint32_t largestWidth,
                      const std::function<bool(int, int)> &accept, Grab &out)
    {
        if (largestWidth == 0)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        XConnection *connection = XConnection::forThisThread();
        if (!connection)
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (!connection->hasXShm())
            return OSTRELDESK_STATUS_UNSUPPORTED;
        const std::vector<MonitorRect> monitors = queryMonitors(*connection);
        if (connection->lost())
            return OSTRELDESK_STATUS_NO_DISPLAY;
        if (display >= monitors.size())
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        const MonitorRect monitor = monitors[display];

        int width = monitor.width;
        int height = monitor.height;
        const bool scale = std::uint32_t(width) > largestWidth;
        int scaledWidth = width, scaledHeight = height;
        if (scale) {
            scaledWidth = int(largestWidth);
            // Rounded to an even height: the encoder codes 4:2:0, where odd sizes cost an edge.
            scaledHeight = std::max(
                2, 2 * int(std::lround(double(height) * scaledWidth / double(width) / 2.0)));
        }
        if (accept && !accept(scaledWidth, scaledHeight))
            return OSTRELDESK_STATUS_SIZE_MISMATCH;

        auto *state = static_cast<CaptureState *>(
            connection->attachment(XConnection::Slot::Capture));
        if (!state) {
            connection->setAttachment(XConnection::Slot::Capture,
                                      std::make_unique<CaptureState>(connection->display()));
            state = static_cast<CaptureState *>(
                connection->attachment(XConnection::Slot::Capture));
        }
        XImage *image = state->image(*connection, monitor.width, monitor.height);
        if (!image)
            return connection->lost() ? OSTRELDESK_STATUS_NO_DISPLAY
                                      : OSTRELDESK_STATUS_SYSTEM_FAILURE;
        const bool bgrx = image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                          image->blue_mask == 0xff;
        const bool rgbx = image->red_mask == 0xff && image->green_mask == 0xff00 &&
                          image->blue_mask == 0xff0000;
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || !(bgrx || rgbx))
            return OSTRELDESK_STATUS_UNSUPPORTED;

        DamageTracker &damage = DamageTracker::instance();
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

        const std::uint8_t *source = reinterpret_cast<const std::uint8_t *>(image->data);
        int sourceStride = image->bytes_per_line;
        if (scale) {
            std::vector<std::uint8_t> &scaled = state->scaled();
            scaled.resize(std::size_t(scaledWidth) * scaledHeight * 4);
            // Bilinear: libyuv's box filter loses a little on flat areas (white comes out 253).
            if (libyuv::ARGBScale(source, sourceStride, width, height, scaled.data(),
                                  scaledWidth * 4, scaledWidth, scaledHeight,
                                  libyuv::kFilterBilinear) != 0)
                return OSTRELDESK_STATUS_SYSTEM_FAILURE;
            source = scaled.data();
            sourceStride = scaledWidth * 4;
        }
        out = {source, sourceStride, scaledWidth, scaledHeight, bgrx};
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
