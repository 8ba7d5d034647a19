"""A client streams a VM guest's desktop through the host's guest proxy.

Two copies of the host program (VELTRANE_HOST), each in a network namespace
of its own, joined by a veth pair:
- the guest, at the lease address of the running domain "test" of libvirt's
  test driver, with its own Xvfb (one known colour) and pulseaudio;
- the VM host, at 192.168.122.1, with VM hosting over that test driver and
  a made-up PCI tree whose GPU sits on vfio-pci (there is no GPU here), so
  the GPU counts as the VM's.

The administrator fetches a trust token, the host pairs with the guest
through the guest's own PIN pairing (so that the guest admits the
requests the host forwards with its certificate), and the test, playing the
guest agent, registers the guest from the guest's address; the VM
diagnostics then show its lease, its proxy session and the GPU. The reference
client pairs with the host, finds the VM among the applications, launches
it and streams from the proxy's ports: RTSP on the VM's base port B with
the announced ports rewritten to B+1..B+3, H.264 of the guest's desktop
colour and Opus audio. Another machine that connects to the proxy's RTSP
port and sends to its media ports, without any launch, does not take the
stream over: its connection is closed, it receives nothing and the client
keeps its video, audio and control stream. "/cancel" on the host ends the
guest's session and the proxy's.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_stream_checks import DesktopStreamChecks  # noqa: E402
from guest_network import GUEST_ADDRESS, HOST_ADDRESS, OTHER_SENDER_ADDRESS, GuestNetwork, can_build_namespaces  # noqa: E402
from host_process import HostProcess, listening, whole_host_ports  # noqa: E402
from host_session import HOST_PROGRAM, STREAM_KEY, STREAM_KEY_ID, HostSession, StreamPorts, media_socket  # noqa: E402
from pairing_client import ClientIdentity, PairingClient  # noqa: E402
from pairing_test import console_pin_pairing  # noqa: E402
from web_client import WebClient  # noqa: E402
from web_host import WebHost, deadline_loop, with_test_driver_vms  # noqa: E402

LOGIN = ("admin", "web login")
GUEST_BASE_PORT = 47989
GPU = "0000:0b:00.0"
VM_APP_ID_BASE = 10000


class BothOutputs:
    """What the two programs said, for the failure messages of the stream checks."""

    def __init__(self, vm_host, guest):
        self.vm_host, self.guest = vm_host, guest

    @property
    def output(self):
        host = self.vm_host.process.output if self.vm_host.process else ""
        return "--- VM host ---\n%s\n--- guest ---\n%s" % (host, self.guest.output)


@unittest.skipUnless(can_build_namespaces(), "network namespaces need root and ip")
class GuestStreamThroughTheHost(DesktopStreamChecks, HostSession):

    def setUp(self):
        super().setUp()  # the guest's desktop and configuration
        self.network = GuestNetwork()
        self.addCleanup(self.network.close)
        self.stream_address = HOST_ADDRESS
        self.start_vm_host()
        self.start_guest()
        self.host = BothOutputs(self.vm_host, self.guest)

    def start_vm_host(self):
        root = tempfile.mkdtemp(prefix="vm-stream-e2e-")
        self.addCleanup(shutil.rmtree, root, True)
        # The GPU of the made-up PCI tree, an AMD one, is bound to vfio-pci: passed through.
        device = os.path.join(root, "system", "sys", "bus", "pci", "devices", GPU)
        os.makedirs(device)
        os.symlink("../../../../bus/pci/drivers/vfio-pci", os.path.join(device, "driver"))
        with open(os.path.join(device, "vendor"), "w") as vendor:
            vendor.write("0x1002\n")
        self.vm_host = WebHost(root=root, settings={"vm_gpu_pci_id": GPU, "vm_system_root": os.path.join(root, "system")})
        with_test_driver_vms(self.vm_host)
        self.vm_host.command_prefix = self.network.command(self.network.host, [])
        self.addCleanup(self.vm_host.stop)
        self.vm_host.start()

    def start_guest(self):
        command = self.network.command(self.network.guest, [
            HOST_PROGRAM, "-0", "port=%d" % GUEST_BASE_PORT, "system_tray=false", "vm_enabled=false",
            "auth_method=pin", "upnp=off"])
        self.guest = HostProcess(command, whole_host_ports(GUEST_BASE_PORT),
                                 environment=dict(self.environment, VELTRANE_VM_GUEST="1"))
        self.addCleanup(self.guest.stop)
        self.guest.start()

    def in_host_namespace(self):
        return self.network.inside(self.network.host)

    def web(self):
        return WebClient(self.vm_host.web_port, login=LOGIN)

    # Steps ------------------------------------------------------------------

    def administrator_prepares_the_vm(self):
        """(VM id of the domain "test", a fresh trust token for it)."""
        self.vm_host.create_login(*LOGIN)
        vms = {vm["name"]: vm for vm in self.web().get("/api/vms").json()["vms"]}
        self.assertEqual(vms["test"]["status"], "running", vms)
        vm_id = vms["test"]["vm_id"]
        token = self.web().get("/api/vms/trust-token?vm_id=%d" % vm_id).json()
        self.assertEqual(token["vm_id"], vm_id)
        return vm_id, token["token"]

    def host_pairs_with_the_guest(self):
        """The host's own certificate becomes one of the guest's paired devices;
        a client of that identity, reaching the guest from the host."""
        credentials = os.path.join(self.vm_host.config, "credentials")
        identity = ClientIdentity.from_files(os.path.join(credentials, "cacert.pem"),
                                             os.path.join(credentials, "cakey.pem"))
        as_host = PairingClient(GUEST_BASE_PORT, identity=identity, uniqueid="VELTRANE-VM-HOST", address=GUEST_ADDRESS)
        for _ in deadline_loop(120, "the guest never served its pairing"):
            if as_host.get("/serverinfo").status != 503:
                break
        self.assertEqual(console_pin_pairing(self.guest, as_host, "5791").findtext("paired"), "1", self.host.output)
        return as_host

    def guest_registers(self, vm_id, token):
        """The guest agent's registration, sent from the guest's own address."""
        with self.network.inside(self.network.guest):
            agent = WebClient(self.vm_host.web_port, address=HOST_ADDRESS)
            answer = agent.post("/api/vm/register", {
                "vm_id": vm_id, "vm_name": "test", "internal_ip": GUEST_ADDRESS, "veltrane_port": GUEST_BASE_PORT,
                "veltrane_https_port": GUEST_BASE_PORT - 5, "rtsp_port": GUEST_BASE_PORT + 21,
                "video_udp_port": GUEST_BASE_PORT + 9, "control_udp_port": GUEST_BASE_PORT + 10,
                "audio_udp_port": GUEST_BASE_PORT + 11, "codecs": ["h264"], "token": token}, login=False).json()
        self.assertIs(answer["status"], True, (answer, self.host.output))
        self.assertIs(answer["proxy_ready"], True, answer)
        self.guest_heartbeat(vm_id, token)
        # The VM's six host ports; the pairing pair comes last.
        base = answer["proxy_https_port"] - 4
        self.assertEqual(answer["proxy_http_port"], base + 5)
        return base

    def guest_heartbeat(self, vm_id, token):
        """The guest agent renews its lease, however long the steps before took."""
        with self.network.inside(self.network.guest):
            agent = WebClient(self.vm_host.web_port, address=HOST_ADDRESS)
            self.assertEqual(agent.post("/api/vm/heartbeat", {"vm_id": vm_id, "token": token}, login=False).json(),
                             {"status": True})

    def client_finds_the_vm(self, vm_id, base):
        """The client paired with the host; the launch query of its VM application."""
        self.client = self.vm_host.pair_client(LOGIN, "VM-STREAM-CLIENT", address=HOST_ADDRESS)
        apps = [app for app in self.client.app_list().findall("App") if app.findtext("VmId") == str(vm_id)]
        self.assertEqual(len(apps), 1)
        fields = {child.tag: child.text for child in apps[0]}
        self.assertEqual((fields["ID"], fields["AppType"], fields["ProxyReady"], fields["GuestDetected"]),
                         (str(vm_id + VM_APP_ID_BASE), "vm", "1", "1"), fields)
        self.assertEqual((fields["ProxyHttpsPort"], fields["ProxyHttpPort"]), (str(base + 4), str(base + 5)))
        return {"uniqueid": self.client.uniqueid, "appid": fields["ID"], "rikey": STREAM_KEY.hex().upper(),
                "rikeyid": str(STREAM_KEY_ID), "mode": "1280x720x30", "localAudioPlayMode": "0"}

    def client_launches_the_vm(self, query, base):
        launched = self.client.get_xml("/launch", query, https=True)
        self.assertEqual(launched.get("status_code"), "200", (launched.attrib, self.host.output))
        self.assertEqual(launched.findtext("gamesession"), "1")
        self.assertEqual(launched.findtext("sessionUrl0"), "rtsp://%s:%d" % (HOST_ADDRESS, base))
        return launched

    def stream_set_up_through_the_proxy(self, base):
        """RTSP and the control stream through the proxy; (ping payload, first video datagram)."""
        self.open_stream_sockets(StreamPorts(base, base + 1, base + 3, base + 2))
        ping_payload, connect_data = self.set_up_stream()
        self.assertTrue(self.control.connect(connect_data), self.host.output)
        return ping_payload, self.ping_until_video_flows(ping_payload)

    def other_machine_connects_and_pings(self, ping_payload):
        """Another machine, which launched nothing, connects to the proxy's
        RTSP port (no request, no credential) and then sends to its media
        ports, even with the stream's own ping payload. (Its RTSP connection,
        its media sockets), to see that nothing comes back."""
        rtsp = socket.create_connection((HOST_ADDRESS, self.stream_ports.rtsp), timeout=30,
                                        source_address=(OTHER_SENDER_ADDRESS, 0))
        self.addCleanup(rtsp.close)
        others = [media_socket(OTHER_SENDER_ADDRESS) for _ in range(3)]
        for sock in others:
            self.addCleanup(sock.close)
        ports = (self.stream_ports.video, self.stream_ports.audio, self.stream_ports.control)
        for _ in range(10):
            for sock, port in zip(others, ports):
                for ping in (b"PING", self.ping(ping_payload)):
                    sock.sendto(ping, (HOST_ADDRESS, port))
        return rtsp, others

    def assert_diagnostics_show_the_live_guest(self, vm_id, base):
        """The administrator's picture while the guest's lease is fresh and
        its proxy session runs; gives the session's id."""
        domain_uuid = subprocess.run(["virsh", "-c", "test:///default", "domuuid", "test"], capture_output=True,
                                     text=True, check=True).stdout.strip()
        diagnostics = self.web().get("/api/vms/diagnostics").json()
        sessions = diagnostics["proxy_sessions"]
        self.assertEqual(len(sessions), 1, diagnostics)
        self.assertIsInstance(sessions[0]["session_id"], int)
        self.assertEqual(diagnostics, {
            "status": True, "gpu_state": "vm_running", "bare_metal_available": False, "vm_gpu_available": True,
            "gpu_health": {"visible": True, "vendor": "amd", "needs_reboot": False, "preflight_ok": True},
            "vms": [{"vm_id": vm_id, "name": "test", "ip": GUEST_ADDRESS, "alive": True, "missed_heartbeats": 0,
                     "discovered": False, "domain_uuid": domain_uuid, "proxy_ready": True}],
            "proxy_sessions": [{"session_id": sessions[0]["session_id"], "vm_id": vm_id, "proxy_rtsp_port": base}],
            "vm_manager_error": ""})
        return sessions[0]["session_id"]

    def proxy_session_ids(self):
        return [session["session_id"] for session in self.web().get("/api/vms/diagnostics").json()["proxy_sessions"]]

    def assert_rtsp_announces_the_proxy_ports(self, base):
        setups = self.rtsp_answers[2:5]  # video, audio, control
        self.assertEqual([reply.header("Transport") for reply in setups],
                         ["server_port=%d" % port for port in (base + 1, base + 2, base + 3)])

    # The test -----------------------------------------------------------------

    def test_a_client_streams_the_guest_desktop_through_the_host(self):
        with self.in_host_namespace():
            vm_id, token = self.administrator_prepares_the_vm()
        base = self.guest_registers(vm_id, token)
        with self.in_host_namespace():
            streamed = self.assert_diagnostics_show_the_live_guest(vm_id, base)
            query = self.client_finds_the_vm(vm_id, base)
            # The guest admits what the host forwards only once the host is one of its paired devices.
            refused = self.client.get_xml("/launch", query, https=True)
            self.assertEqual((refused.get("status_code"), refused.get("status_message"), refused.findtext("gamesession")),
                             ("401", "Client certificate required", "0"), self.host.output)
            as_host = self.host_pairs_with_the_guest()
        self.guest_heartbeat(vm_id, token)
        with self.in_host_namespace():
            self.client_launches_the_vm(query, base)
            self.assertEqual(as_host.server_info(https=True).findtext("state"), "VELTRANE_SERVER_BUSY")

            ping_payload, first_datagram = self.stream_set_up_through_the_proxy(base)
            self.assert_rtsp_announces_the_proxy_ports(base)
            stranger_rtsp, others = self.other_machine_connects_and_pings(ping_payload)
            frames = self.frames(first_datagram)
            first = next(frames)
            self.check_first_key_frame(first)
            self.check_requested_key_frame(frames, first[0].frame_index)
            self.check_audio()
            for sock in others:
                sock.settimeout(0.3)
                self.assertRaises(socket.timeout, sock.recv, 65536)
            self.assertEqual(stranger_rtsp.recv(1), b"", "the proxy closes the stranger's RTSP connection")

            self.assertEqual(self.client.get_xml("/cancel", https=True).findtext("cancel"), "1")
            for _ in deadline_loop(60, "the guest's session outlived the host's /cancel"):
                if as_host.server_info(https=True).findtext("state") == "VELTRANE_SERVER_FREE":
                    break
            # The session that streamed has ended. The guest is still alive, so
            # its next discovery pass may already have made a new one, ready for
            # the next launch: B may then be listened on again, but only by that.
            self.assertNotIn(streamed, self.proxy_session_ids(), self.host.output)
            if listening(base, self.vm_host.process.process.pid):
                self.assertNotEqual([session for session in self.proxy_session_ids() if session != streamed], [],
                                    "the ended session's proxy still listens on B")


if __name__ == "__main__":
    unittest.main()
