// The ICE restart that webrtcbin 1.22 lacks: the libnice stream behind the ICE object is
// restarted, and its fresh credentials go into the next offer.
#include <nice/agent.h>

#include "webrtc/gst_impl.hpp"

namespace zr::webrtc {

std::optional<guint> PeerConnection::Impl::ice_stream_id() {
    GstWebRTCDTLSTransport* dtls = nullptr;
    std::shared_ptr<RtpVideoTrack::Impl> t;
    {
        std::lock_guard lk(mu);
        t = track;
    }
    if (t) {
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(t->transceiver, "sender", &sender, nullptr);
        if (sender) {
            g_object_get(sender, "transport", &dtls, nullptr);
            gst_object_unref(sender);
        }
    }
    if (!dtls) {
        GstWebRTCSCTPTransport* sctp = nullptr;
        g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
        if (sctp) {
            g_object_get(sctp, "transport", &dtls, nullptr);
            gst_object_unref(sctp);
        }
    }
    if (!dtls) {
        // The answering side: the first transceiver's transport.
        GstWebRTCRTPTransceiver* tr = nullptr;
        g_signal_emit_by_name(webrtc, "get-transceiver", 0, &tr);
        if (tr) {
            GstWebRTCRTPReceiver* recv = nullptr;
            g_object_get(tr, "receiver", &recv, nullptr);
            if (recv) {
                g_object_get(recv, "transport", &dtls, nullptr);
                gst_object_unref(recv);
            }
            gst_object_unref(tr);
        }
    }
    if (!dtls) return std::nullopt;
    GstWebRTCICETransport* icet = nullptr;
    g_object_get(dtls, "transport", &icet, nullptr);
    gst_object_unref(dtls);
    if (!icet) return std::nullopt;
    std::optional<guint> id;
    if (icet->src) {
        guint v = 0;
        g_object_get(icet->src, "stream", &v, nullptr);
        if (v) id = v;
    }
    gst_object_unref(icet);
    return id;
}

Result<void> PeerConnection::Impl::restart_ice() {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return fail("no ICE agent");
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent) return fail("no ICE agent");
    auto id = ice_stream_id();
    Result<void> r;
    if (!id) {
        r = fail("no ICE stream to restart");
    } else if (!nice_agent_restart_stream(agent, *id)) {
        r = fail("the ICE agent refused the restart");
    } else {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        if (nice_agent_get_local_credentials(agent, *id, &ufrag, &pwd) && ufrag && pwd) {
            std::lock_guard lk(mu);
            restart_ufrag = ufrag;
            restart_pwd = pwd;
            restart_pending = true;
        } else {
            r = fail("no fresh ICE credentials after the restart");
        }
        g_free(ufrag);
        g_free(pwd);
    }
    g_object_unref(agent);
    return r;
}

void PeerConnection::Impl::trickle_again() {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent) return;
    if (auto id = ice_stream_id()) {
        GSList* cands = nice_agent_get_local_candidates(agent, *id, NICE_COMPONENT_TYPE_RTP);
        for (GSList* i = cands; i; i = i->next) {
            auto* c = static_cast<NiceCandidate*>(i->data);
            gchar* line = nice_agent_generate_local_candidate_sdp(agent, c);
            if (line) report_candidate(0, line);
            g_free(line);
        }
        g_slist_free_full(cands, (GDestroyNotify)nice_candidate_free);
    }
    g_object_unref(agent);
}

}  // namespace zr::webrtc
