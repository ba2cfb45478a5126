"""End-to-end tests of the WebSocket endpoint on the plain port: subprotocol choice, peers from
other addresses, long messages, malformed text, the cache folders and the "mutex" shut-down."""

import asyncio
import json
import os
import socket
import unittest

import websockets
import websockets.exceptions
import websockets.frames

import endpoint_support as es
import kestrune_fixture as kf


class EndpointTest(es.SharedHelperTest):
    """One helper without TLS files for the whole class; no test here ends it."""

    def test_handshakes_written_by_hand(self):
        # Header layouts that no client library sends; the internal alias must never be echoed.
        protocol = "Sec-WebSocket-Protocol: "
        cases = [
            ("no subprotocol header", [], "/", ""),
            ("main name in two headers after an unknown one", [protocol + "foo", protocol + es.MAIN], "/", es.MAIN),
            ("main name in a header before mutex", [protocol + es.MAIN, protocol + "mutex"], "/", es.MAIN),
            ("main name twice", [protocol + es.MAIN + "," + es.MAIN], "/", es.MAIN),
            ("spaces and tabs around names", [protocol + " \t" + es.MAIN + "  ,  foo"], "/", es.MAIN),
            ("same text earlier in the request", ["X-Note: " + es.MAIN, protocol + es.MAIN],
             "/" + es.MAIN, es.MAIN),
            ("quoted main name", [protocol + '"%s"' % es.MAIN], "/", None),
            ("main name with a parameter", [protocol + es.MAIN + ";q=1"], "/", None),
            ("longer number", [protocol + es.MAIN + "3"], "/", None),
            ("internal alias", [protocol + "42689~2"], "/", None),
            ("internal alias after a known name", [protocol + "orvy-liveview, 42689~2"], "/", None),
        ]
        for name, headers, path, expected in cases:
            with self.subTest(name):
                response = es.raw_handshake(headers, path)
                self.assertEqual(es.echoed_protocol(response), expected, response)
                self.assertNotIn("42689~2", response)

    def test_http2_upgrade_is_refused(self):
        request = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                   b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n")
        self.assertFalse(es.raw_exchange("127.0.0.1", kf.PLAIN_PORT, request).startswith(b"HTTP/1.1 101"))

    def test_main_subprotocol_answers_commands(self):
        for name, offered in (("named", [es.MAIN]), ("not named", None)):
            with self.subTest(name):
                async def exchange():
                    async with kf.connect(subprotocols=offered) as ws:
                        await ws.send('{"action":"Getinfo","id":"x"}')
                        return json.loads(await asyncio.wait_for(ws.recv(), 10))
                self.assertEqual(kf.run(exchange())["id"], "x")
        self.assertIn("127.0.0.1 OnConnected\n", self.helper.stderr())

    def test_orvy_liveview_stays_connected_and_gets_nothing(self):
        async def scenario():
            async with kf.connect(subprotocols=["orvy-liveview"]) as live:
                await live.send('{"action":"Getinfo"}')
                # A round trip on another connection shows the helper has handled the text above.
                self.assertIn("Getinfo", await es.getinfo())
                await asyncio.wait_for(live.ping(), 5)
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(live.recv(), 0.5)
                self.assertTrue(live.open)
        kf.run(scenario())

    def test_peer_from_another_address_is_refused_at_accept(self):
        descriptors_before = len(es.descriptor_flags(self.helper.process.pid))
        for name, offered in es.FOREIGN_CASES:
            with self.subTest(name):
                self.assertFalse(kf.run(es.connect_from("127.0.0.2", offered)))
        with self.subTest("plain HTTP gets no byte back"):
            request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            self.assertEqual(es.raw_exchange("127.0.0.2", kf.PLAIN_PORT, request), b"")
        with self.subTest("loopback still served, nothing left open"):
            self.assertTrue(kf.run(es.connect_from("127.0.0.1", None)))
            self.assertTrue(kf.wait_until(
                lambda: len(es.descriptor_flags(self.helper.process.pid)) <= descriptors_before, timeout=5))

    def test_ipv6_loopback_is_served(self):
        try:
            socket.create_connection(("::1", kf.PLAIN_PORT), timeout=2).close()
        except OSError:
            self.skipTest("no IPv6 loopback here")

        async def exchange():
            async with websockets.connect("ws://[::1]:%d" % kf.PLAIN_PORT, open_timeout=5) as ws:
                await ws.send('{"action":"Getinfo","id":6}')
                return json.loads(await asyncio.wait_for(ws.recv(), 10))
        connected_before = self.helper.stderr().count("OnConnected")
        self.assertEqual(kf.run(exchange())["id"], 6)
        # Served, but only a page on 127.0.0.1 refreshes the catalogue and logs its arrival.
        self.assertEqual(self.helper.stderr().count("OnConnected"), connected_before)

    def test_long_requests_and_replies_arrive_whole(self):
        # The reply echoes "id"; 40944 bytes is the most one fixed 40960-byte buffer would carry.
        for name, id_length in (("short", 10), ("just over 40944", 40944), ("200 KB", 200000)):
            with self.subTest(name):
                identifier = "i" * id_length
                request = json.dumps({"action": "Getinfo", "id": identifier})

                async def exchange():
                    async with kf.connect() as ws:
                        await ws.send(request)
                        return await asyncio.wait_for(ws.recv(), 20)
                reply = kf.run(exchange())
                self.assertGreater(len(reply), id_length)
                self.assertEqual(json.loads(reply)["id"], identifier)

    def test_fragmented_message_is_joined(self):
        async def exchange():
            async with kf.connect() as ws:
                text = json.dumps({"action": "Getinfo", "id": "f" * 50000})
                await ws.send(iter([text[:7], text[7:45000], text[45000:], ""]))
                return json.loads(await asyncio.wait_for(ws.recv(), 20))
        self.assertEqual(kf.run(exchange())["id"], "f" * 50000)

    def test_malformed_utf8_closes_that_connection_only(self):
        async def scenario():
            async with kf.connect() as bystander, kf.connect() as sender:
                await sender.write_frame(True, websockets.frames.Opcode.TEXT, b'{"action":"\xff\xfe"}')
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    await asyncio.wait_for(sender.recv(), 10)
                self.assertEqual(closed.exception.rcvd.code, 1007)
                await bystander.send('{"action":"Getinfo","id":2}')
                self.assertEqual(json.loads(await asyncio.wait_for(bystander.recv(), 10))["id"], 2)
        kf.run(scenario())


class SubprotocolTest(unittest.TestCase):
    def test_subprotocol_choice(self):
        es.check_subprotocol_cases(self, kf.PLAIN_PORT, False, lambda: kf.Helper().start())


class CacheFolderTest(unittest.TestCase):
    def test_files_are_removed_and_sub_folders_kept(self):
        helper = kf.Helper()
        try:
            for folder in (helper.playlist_dir, helper.subfiles_dir):
                os.makedirs(os.path.join(folder, "kept"))
                for name in ("113000123.list", "113000124.m3u", "old.srt", "kept/inner.srt", ".hidden"):
                    with open(os.path.join(folder, name), "w") as f:
                        f.write("left by an earlier run\n")
            helper.start()
            for folder in (helper.playlist_dir, helper.subfiles_dir):
                with self.subTest(folder=os.path.basename(folder)):
                    self.assertEqual(sorted(os.listdir(folder)), [".hidden", "kept"])
                    self.assertEqual(os.listdir(os.path.join(folder, "kept")), ["inner.srt"])
        finally:
            helper.cleanup()

    def test_folders_are_created_when_missing(self):
        with kf.Helper() as helper:
            self.assertTrue(os.path.isdir(helper.playlist_dir))
            self.assertTrue(os.path.isdir(helper.subfiles_dir))


class ShutdownTest(unittest.TestCase):
    def test_mutex_on_plain_port_ends_helper(self):
        with kf.Helper() as helper:
            es.end_with_mutex(self, helper)
            self.assertIn("mutex_service_callback LWS_CALLBACK_ESTABLISHED", helper.stderr())

    def test_mutex_from_another_address_does_not_end_helper(self):
        with kf.Helper() as helper:
            for attempt in range(3):
                self.assertFalse(kf.run(es.connect_from("127.0.0.2", ["mutex"])))
            self.assertIn("Getinfo", kf.run(es.getinfo()))
            self.assertIsNone(helper.process.poll())
            self.assertNotIn("mutex_service_callback", helper.stderr())


if __name__ == "__main__":
    unittest.main()
