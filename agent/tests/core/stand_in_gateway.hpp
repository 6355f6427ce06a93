#pragma once
// A stand-in UPnP Internet Gateway Device on 127.0.0.1: serves a root description and answers
// GetExternalIPAddress and AddPortMapping, recording what it was asked. Leases it grants lapse
// after their time like a router's would.
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zr::testing {

class StandInGateway {
  public:
    struct Mapping {
        std::string external_port, internal_port, internal_client, protocol, description, lease;
        std::chrono::steady_clock::time_point expires;
    };

    // What the gateway answers; change between attempts under no lock (set before use).
    std::string external_ip = "203.0.113.7";     // "" answers with a fault
    std::atomic<bool> withhold_external{false};  // never answer GetExternalIPAddress
    std::atomic<bool> withhold_mapping{false};   // never answer AddPortMapping
    std::atomic<int> mapping_fault{0};           // UPnP error code to refuse with, 0 to accept

    StandInGateway() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInGateway() {
        stopping_ = true;
        boost::system::error_code ec;
        {
            // A blocking accept is not woken by close from another thread: connect once.
            boost::asio::ip::tcp::socket poke(io_);
            poke.connect(acceptor_.local_endpoint(), ec);
        }
        {
            std::lock_guard lk(mu_);
            for (auto& s : held_) s->close(ec);
        }
        thread_.join();
    }

    std::string root_url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
               "/rootDesc.xml";
    }
    std::vector<Mapping> add_requests() {
        std::lock_guard lk(mu_);
        return adds_;
    }
    int external_requests() {
        std::lock_guard lk(mu_);
        return externals_;
    }
    // Mappings whose lease has not lapsed at `now`.
    std::vector<Mapping> live_mappings(std::chrono::steady_clock::time_point now) {
        std::lock_guard lk(mu_);
        std::vector<Mapping> out;
        for (auto& [k, m] : table_)
            if (m.expires > now) out.push_back(m);
        return out;
    }

  private:
    static std::string tag(const std::string& body, const std::string& name) {
        auto a = body.find("<" + name + ">");
        if (a == std::string::npos) return "";
        a += name.size() + 2;
        auto b = body.find("</" + name + ">", a);
        return body.substr(a, b - a);
    }

    static std::string http(int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) +
               (status == 200 ? " OK" : " Internal Server Error") +
               "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: "
               "close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static std::string envelope(const std::string& inner) {
        return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
               inner + "</s:Body></s:Envelope>\r\n";
    }

    static std::string fault(int code) {
        return envelope(
            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
            std::to_string(code) +
            "</errorCode><errorDescription>refused</errorDescription></UPnPError>"
            "</detail></s:Fault>");
    }

    static std::string root_description() {
        return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
               "<friendlyName>Stand-in router</friendlyName><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</"
               "deviceType><serviceList><service>"
               "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/cif</"
               "controlURL>"
               "<eventSubURL>/cifev</eventSubURL><SCPDURL>/cif.xml</SCPDURL></service></"
               "serviceList>"
               "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</"
               "deviceType>"
               "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</"
               "serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</"
               "controlURL>"
               "<eventSubURL>/ipev</eventSubURL><SCPDURL>/ip.xml</SCPDURL></service></serviceList>"
               "</device></deviceList></device></deviceList></device></root>\r\n";
    }

    void serve() {
        using boost::asio::ip::tcp;
        while (!stopping_) {
            auto sock = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*sock, ec);
            if (ec || stopping_) return;
            std::string req;
            char buf[4096];
            size_t body_len = 0, head_end = std::string::npos;
            while (true) {
                size_t n = sock->read_some(boost::asio::buffer(buf), ec);
                if (ec) break;
                req.append(buf, n);
                if (head_end == std::string::npos &&
                    (head_end = req.find("\r\n\r\n")) != std::string::npos) {
                    auto cl = req.find("Content-Length:");
                    if (cl == std::string::npos) cl = req.find("Content-length:");
                    if (cl != std::string::npos && cl < head_end)
                        body_len = std::stoul(req.substr(cl + 15));
                }
                if (head_end != std::string::npos && req.size() >= head_end + 4 + body_len) break;
            }
            if (ec) continue;
            std::string body = req.substr(head_end + 4);
            std::string reply;
            if (req.starts_with("GET /rootDesc.xml ")) {
                reply = http(200, root_description());
            } else if (req.find("#GetExternalIPAddress") != std::string::npos) {
                {
                    std::lock_guard lk(mu_);
                    ++externals_;
                }
                if (withhold_external) {
                    hold(sock);
                    continue;
                }
                reply =
                    external_ip.empty()
                        ? http(500, fault(501))
                        : http(
                              200,
                              envelope("<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-"
                                       "org:service:WANIPConnection:1\"><NewExternalIPAddress>" +
                                       external_ip +
                                       "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"));
            } else if (req.find("#AddPortMapping") != std::string::npos) {
                Mapping m{tag(body, "NewExternalPort"),
                          tag(body, "NewInternalPort"),
                          tag(body, "NewInternalClient"),
                          tag(body, "NewProtocol"),
                          tag(body, "NewPortMappingDescription"),
                          tag(body, "NewLeaseDuration"),
                          {}};
                m.expires = std::chrono::steady_clock::now() +
                            std::chrono::seconds(std::stoi("0" + m.lease));
                {
                    std::lock_guard lk(mu_);
                    adds_.push_back(m);
                    if (!withhold_mapping && mapping_fault == 0)
                        table_[m.external_port + "/" + m.protocol] = m;
                }
                if (withhold_mapping) {
                    hold(sock);
                    continue;
                }
                reply =
                    mapping_fault
                        ? http(500, fault(mapping_fault))
                        : http(200, envelope("<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-"
                                             "org:service:WANIPConnection:1\"/>"));
            } else {
                reply = http(500, fault(401));
            }
            boost::asio::write(*sock, boost::asio::buffer(reply), ec);
            sock->shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    void hold(std::shared_ptr<boost::asio::ip::tcp::socket> s) {
        std::lock_guard lk(mu_);
        held_.push_back(std::move(s));
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<Mapping> adds_;
    std::map<std::string, Mapping> table_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;
    int externals_ = 0;
};

}  // namespace zr::testing
