// The clipboard as the X11 CLIPBOARD selection. Reads go through a connection of their own and
// wait for the owner's answer with a deadline; written text is served by an owner thread with its
// own connection, so a read-back of our own text is a real round trip through the server.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/linux/x11_connection.hpp"
#include "util/thread_name.hpp"

namespace zr::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto ANSWER_WAIT = std::chrono::milliseconds(1000);
// Larger texts go out in pieces (INCR), as the selection protocol asks for big transfers.
constexpr size_t INCR_ABOVE = 256 * 1024;
constexpr size_t INCR_PIECE = 64 * 1024;
// A requestor that stops taking pieces is given up on after this long.
constexpr const char* NOTHING_OF_THAT_KIND = "the clipboard holds nothing of that kind";
constexpr auto TRANSFER_LIMIT = std::chrono::seconds(10);

struct Atoms {
    Atom clipboard, targets, utf8, text, plain_utf8, incr, png, prop;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          text(XInternAtom(d, "TEXT", False)),
          plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
          incr(XInternAtom(d, "INCR", False)),
          png(XInternAtom(d, "image/png", False)),
          prop(XInternAtom(d, "ZR_CLIPBOARD", False)) {}
};

// Waits until an event that `want` accepts arrives on `d`, up to `deadline`.
bool wait_event(Display* d, XEvent& ev, Clock::time_point deadline,
                const std::function<bool(const XEvent&)>& want) {
    for (;;) {
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (want(ev)) return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

// Reads (and deletes) a property of 8-bit items whole; `type` gets its type.
Result<std::string> take_property(Display* d, Window w, Atom prop, Atom& type) {
    std::string out;
    long offset = 0;
    for (;;) {
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* p = nullptr;
        if (XGetWindowProperty(d, w, prop, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                               &n, &after, &p) != Success)
            return fail("the clipboard's answer could not be read");
        if (format == 8) out.append(reinterpret_cast<const char*>(p), n);
        if (p) XFree(p);
        if (format != 8 || after == 0) break;
        offset += static_cast<long>(n / 4);
    }
    XDeleteProperty(d, w, prop);
    XFlush(d);
    return out;
}

class Reader {
  public:
    ~Reader() {
        if (d_) XCloseDisplay(d_);
    }

    // The clipboard converted to `target` (tried in order); fails with a plain reason.
    Result<std::string> convert(const std::vector<Atom Atoms::*>& targets) {
        std::lock_guard lk(mu_);
        if (!open()) return fail("there is no X display to reach the clipboard");
        if (XGetSelectionOwner(d_, atoms_->clipboard) == None)
            return fail("the clipboard is empty");
        Error last(ErrorKind::not_found, NOTHING_OF_THAT_KIND);
        for (auto t : targets) {
            auto r = convert_one((*atoms_).*t);
            if (r || !r.error().is(ErrorKind::not_found)) return r;
            last = r.error();
        }
        return fail(last);
    }

  private:
    bool open() {
        if (d_) return true;
        d_ = open_x_display();
        if (!d_) return false;
        atoms_.emplace(d_);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, w_, PropertyChangeMask);
        return true;
    }

    Result<std::string> convert_one(Atom target) {
        const Atoms& a = *atoms_;
        XDeleteProperty(d_, w_, a.prop);
        XConvertSelection(d_, a.clipboard, target, a.prop, w_, CurrentTime);
        XFlush(d_);
        XEvent ev;
        bool answered = wait_event(d_, ev, Clock::now() + ANSWER_WAIT, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == w_ &&
                   e.xselection.selection == a.clipboard;
        });
        if (!answered) return fail("the clipboard's owner did not answer");
        if (ev.xselection.property == None)
            return fail(Error(ErrorKind::not_found, NOTHING_OF_THAT_KIND));
        Atom type = None;
        auto data = take_property(d_, w_, a.prop, type);
        if (!data || type != a.incr) return data;
        // In pieces: each deletion asks for the next one, an empty piece ends it.
        std::string whole;
        for (;;) {
            bool more = wait_event(d_, ev, Clock::now() + ANSWER_WAIT, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == w_ &&
                       e.xproperty.atom == a.prop && e.xproperty.state == PropertyNewValue;
            });
            if (!more) return fail("the clipboard's owner stopped in the middle of its answer");
            auto piece = take_property(d_, w_, a.prop, type);
            if (!piece) return piece;
            if (piece->empty()) return whole;
            whole += *piece;
        }
    }

    std::mutex mu_;
    Display* d_ = nullptr;
    Window w_ = 0;
    std::optional<Atoms> atoms_;
};

// Serves the text this process put on the clipboard until another program takes it over.
class Owner : public std::enable_shared_from_this<Owner> {
  public:
    Result<void> take(const std::string& text) {
        std::lock_guard one_at_a_time(take_mu_);
        std::unique_lock lk(mu_);
        if (!started_) {
            started_ = true;
            start_error_ = start();
        }
        if (!start_error_.empty()) return fail(start_error_);
        pending_ = text;
        answer_.reset();
        char c = 1;
        (void)!write(wake_[1], &c, 1);
        if (!cv_.wait_for(lk, ANSWER_WAIT * 2, [&] { return answer_.has_value(); }))
            return fail("the clipboard did not take the text in time");
        return *answer_;
    }

  private:
    struct Transfer {
        Window requestor;
        Atom property;
        std::string data;
        size_t offset = 0;
        Clock::time_point started;
    };

    std::string start() {
        d_ = open_x_display();
        if (!d_) return "there is no X display to reach the clipboard";
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            return "the clipboard's owner thread could not be set up";
        atoms_.emplace(d_);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XFlush(d_);
        try {
            std::thread([self = shared_from_this()] {
                name_this_thread("zr-clipowner");
                self->loop();
            }).detach();
        } catch (const std::system_error&) {
            return "the clipboard's owner thread could not be started";
        }
        return {};
    }

  public:
    // Ends the owner thread and lets go of its connection; what it served is no longer there.
    void stop() {
        std::unique_lock lk(mu_);
        if (!started_ || !start_error_.empty()) return;
        stopping_ = true;
        char c = 1;
        (void)!write(wake_[1], &c, 1);
        cv_.wait_for(lk, ANSWER_WAIT * 2, [&] { return stopped_; });
    }

  private:
    void loop() {
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (stopping_) {
                    XCloseDisplay(d_);
                    close(wake_[0]);
                    close(wake_[1]);
                    stopped_ = true;
                    cv_.notify_all();
                    return;
                }
            }
            pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(p, 2, 1000);
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
            {
                std::lock_guard lk(mu_);
                if (pending_) {
                    owned_ = std::move(*pending_);
                    pending_.reset();
                    XSetSelectionOwner(d_, atoms_->clipboard, w_, CurrentTime);
                    owns_ = XGetSelectionOwner(d_, atoms_->clipboard) == w_;
                    answer_ = owns_ ? Result<void>{} : fail("another program kept the clipboard");
                    cv_.notify_all();
                }
            }
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == SelectionRequest)
                    serve(ev.xselectionrequest);
                else if (ev.type == SelectionClear &&
                         ev.xselectionclear.selection == atoms_->clipboard) {
                    std::lock_guard lk(mu_);
                    owns_ = false;
                    owned_.clear();
                } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete)
                    next_piece(ev.xproperty.window, ev.xproperty.atom);
            }
            std::erase_if(transfers_, [](const Transfer& t) {
                return Clock::now() - t.started > TRANSFER_LIMIT;
            });
            XFlush(d_);
        }
    }

    void serve(const XSelectionRequestEvent& req) {
        const Atoms& a = *atoms_;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        Atom prop = req.property == None ? req.target : req.property;
        std::string text;
        bool owns;
        {
            std::lock_guard lk(mu_);
            owns = owns_;
            text = owned_;
        }
        if (owns && req.selection == a.clipboard) {
            if (req.target == a.targets) {
                Atom list[] = {a.targets, a.utf8, a.text, a.plain_utf8};
                XChangeProperty(d_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 4);
                reply.property = prop;
            } else if (req.target == a.utf8 || req.target == a.text || req.target == a.plain_utf8) {
                Atom type = req.target == a.plain_utf8 ? a.plain_utf8 : a.utf8;
                if (text.size() <= INCR_ABOVE) {
                    XChangeProperty(d_, req.requestor, prop, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
                } else {
                    XSelectInput(d_, req.requestor, PropertyChangeMask);
                    long size = static_cast<long>(text.size());
                    XChangeProperty(d_, req.requestor, prop, a.incr, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&size), 1);
                    transfers_.push_back({req.requestor, prop, std::move(text), 0, Clock::now()});
                    transfer_types_.push_back(type);
                }
                reply.property = prop;
            }
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }

    void next_piece(Window w, Atom prop) {
        for (size_t i = 0; i < transfers_.size(); ++i) {
            Transfer& t = transfers_[i];
            if (t.requestor != w || t.property != prop) continue;
            size_t n = std::min(INCR_PIECE, t.data.size() - t.offset);
            XChangeProperty(d_, w, prop, transfer_types_[i], 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t.data.data() + t.offset),
                            static_cast<int>(n));
            t.offset += n;
            if (n == 0) {
                XSelectInput(d_, w, NoEventMask);
                transfers_.erase(transfers_.begin() + static_cast<long>(i));
                transfer_types_.erase(transfer_types_.begin() + static_cast<long>(i));
            }
            XFlush(d_);
            return;
        }
    }

    std::mutex take_mu_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    std::string start_error_;
    Display* d_ = nullptr;
    Window w_ = 0;
    int wake_[2] = {-1, -1};
    std::optional<Atoms> atoms_;
    std::optional<std::string> pending_;
    std::optional<Result<void>> answer_;
    bool owns_ = false;
    bool stopping_ = false, stopped_ = false;
    std::string owned_;
    // Touched by the owner thread only.
    std::vector<Transfer> transfers_;
    std::vector<Atom> transfer_types_;
};

Result<ClipboardImage> decode_png(const std::string& data) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
        return fail(std::string("the clipboard image is not a readable PNG: ") + img.message);
    img.format = PNG_FORMAT_RGBA;
    ClipboardImage out{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&img);
        return fail(std::string("the clipboard image is not a readable PNG: ") + img.message);
    }
    return out;
}

class X11Clipboard final : public Clipboard {
  public:
    Result<std::string> read_text() override {
        auto t = reader_.convert({&Atoms::utf8, &Atoms::plain_utf8});
        if (!t && t.error().is(ErrorKind::not_found)) return fail("the clipboard holds no text");
        return t;
    }
    Result<void> write_text(const std::string& text) override { return owner_->take(text); }
    Result<ClipboardImage> read_image() override {
        auto png = reader_.convert({&Atoms::png});
        if (!png) {
            if (png.error().is(ErrorKind::not_found)) return fail("the clipboard holds no image");
            return fail(png.error());
        }
        return decode_png(*png);
    }

    ~X11Clipboard() override { owner_->stop(); }

  private:
    Reader reader_;
    std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
};

std::mutex g_mu;
std::shared_ptr<Clipboard>& installed() {
    static std::shared_ptr<Clipboard> c;
    return c;
}

}  // namespace

std::shared_ptr<Clipboard> clipboard() {
    std::lock_guard lk(g_mu);
    auto& c = installed();
    if (!c) c = std::make_shared<X11Clipboard>();
    return c;
}

std::shared_ptr<Clipboard> set_clipboard(std::shared_ptr<Clipboard> c) {
    std::lock_guard lk(g_mu);
    auto old = std::move(installed());
    installed() = std::move(c);
    return old;
}

}  // namespace zr::platform
