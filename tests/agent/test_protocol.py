"""End-to-end tests of the JSON command protocol: Getinfo, the "Unsupport" reply and the joining of
received text into requests, against the built helper with Python's websockets as the client."""

import asyncio
import json
import os
import shutil
import unittest

import websockets

import kestrune_fixture as kf

UNSUPPORT = '{"Text":"Unsupport","return":-5}'
SUPPORT = ('[{"arguments":["fullscreen","video-on-top","sub-file"],"display_name":"VLC","player":"vlc"},'
           '{"display_name":"Elmedia Player","player":"elmedia"}]')


def getinfo_reply(applications, id_text=None):
    """The exact Getinfo reply text for the given installed players and "id" (JSON text or None)."""
    reply = '{"action":"Getinfo","applications":%s,' % json.dumps(applications, separators=(",", ":"))
    if id_text is not None:
        reply += '"id":%s,' % id_text
    return reply + '"support":%s,"version":"1.1.0.18025"}' % SUPPORT


async def receive(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


async def next_reply_is_for(test, ws, sentinel_id):
    """Sends a Getinfo with a fresh id and checks that the very next reply answers it, which shows
    that nothing else was dispatched on this connection before."""
    await ws.send('{"action":"Getinfo","id":"%s"}' % sentinel_id)
    test.assertEqual(json.loads(await receive(ws)).get("id"), sentinel_id)


class ProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.helper = kf.Helper().start()

    @classmethod
    def tearDownClass(cls):
        cls.helper.cleanup()

    def setUp(self):
        self.install()

    def install(self, *bundles):
        """Empties the fake application root, then creates the named bundles in it."""
        shutil.rmtree(self.helper.apps)
        os.makedirs(self.helper.apps)
        for make in bundles:
            make(self.helper.apps)

    def request(self, text):
        return kf.run(kf.request(text))

    def test_getinfo_lists_installed_players(self):
        elsewhere = os.path.join(self.helper.root, "Other")
        cases = [
            ("only VLC (the worked example)", [kf.make_vlc], ["vlc"]),
            ("neither player", [], []),
            ("only Elmedia", [kf.make_elmedia], ["elmedia"]),
            ("both players", [kf.make_elmedia, kf.make_vlc], ["vlc", "elmedia"]),
            ("VLC from the store", [lambda apps: kf.make_vlc(apps, receipt=True)], []),
            ("VLC elsewhere", [lambda apps: kf.make_vlc(elsewhere)], []),
            ("store VLC beside Elmedia",
             [lambda apps: kf.make_vlc(apps, receipt=True), kf.make_elmedia], ["elmedia"]),
        ]
        for name, bundles, applications in cases:
            with self.subTest(name):
                self.install(*bundles)
                shutil.rmtree(elsewhere, ignore_errors=True)
                reply = self.request('{"action":"Getinfo","id":7}')
                self.assertEqual(reply, getinfo_reply(applications, "7"))

    def test_getinfo_sees_installs_at_once(self):
        async def scenario():
            async with kf.connect() as ws:
                for step, change, applications in [
                        ("nothing yet", lambda: None, []),
                        ("VLC installed", lambda: kf.make_vlc(self.helper.apps), ["vlc"]),
                        ("VLC replaced by its store copy", lambda: kf.make_vlc(self.helper.apps, receipt=True), []),
                        ("Elmedia installed", lambda: kf.make_elmedia(self.helper.apps), ["elmedia"])]:
                    change()
                    await ws.send('{"action":"Getinfo","id":"%s"}' % step)
                    self.assertEqual(await receive(ws), getinfo_reply(applications, '"%s"' % step))
        kf.run(scenario())

    def test_unsupport(self):
        self.install(kf.make_vlc)
        cases = [
            ("no action", '{"application":"vlc","id":1}'),
            ("id only", '{"id":3}'),
            ("empty object", '{}'),
            ("other letter case", '{"action":"getinfo","id":4}'),
            ("trailing blank", '{"action":"Getinfo ","id":4}'),
            ("number action", '{"action":5,"id":5}'),
            ("object action", '{"action":{"name":"Getinfo"},"id":5}'),
            ("JSON array", '[{"action":"Getinfo","id":6}]'),
            ("Play without params", '{"action":"Play","application":"vlc","id":7}'),
            ("unknown action", '{"action":"Stop","id":8}'),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.assertEqual(self.request(text), UNSUPPORT)

    def test_id_is_echoed_unchanged(self):
        self.install(kf.make_vlc)
        for name, id_text in [("number", "12"), ("negative fraction", "-1.5"), ("string", '"page-1"'),
                              ("object", '{"a":[1,2],"b":"x"}'), ("array", '[1,"two",{"three":3}]'),
                              ("null", "null"), ("long string", '"%s"' % ("i" * 100000)), ("absent", None)]:
            with self.subTest(name):
                request = '{"action":"Getinfo"%s}' % ("" if id_text is None else ',"id":' + id_text)
                self.assertEqual(self.request(request), getinfo_reply(["vlc"], id_text))

    def test_binary_message_is_read_as_text(self):
        # Binary frames skip the library's UTF-8 check; invalid bytes arrive as U+FFFD.
        async def scenario():
            async with kf.connect() as ws:
                await ws.send(b'{"action":"Getinfo","id":"caf\xc3\xa9 \xff"}')
                self.assertEqual(await receive(ws), getinfo_reply([], '"caf\u00e9 \ufffd"'))
        kf.run(scenario())

    def test_extra_members_are_ignored(self):
        self.install(kf.make_vlc)
        reply = self.request('{"params":{"files":[]},"application":"elmedia","action":"Getinfo","x":[1],"id":2}')
        self.assertEqual(reply, getinfo_reply(["vlc"], "2"))

    def test_large_request_is_dispatched_once(self):
        padding = "x" * (100 * 1024)

        async def scenario():
            async with kf.connect() as ws:
                await ws.send('{"action":"Getinfo","id":1,"padding":"%s"}' % padding)
                self.assertEqual(await receive(ws), getinfo_reply([], "1"))
                await next_reply_is_for(self, ws, "after")
        kf.run(scenario())

    def test_request_split_is_dispatched_once(self):
        request = '{"action":"Getinfo","id":"split","padding":"%s"}' % ("y" * 50000)
        thirds = [request[:10], request[10:30000], request[30000:]]
        cases = [
            ("frames of one message", [thirds]),
            ("separate messages", thirds),
            ("separate messages with an empty one between", [thirds[0], "", thirds[1], thirds[2]]),
        ]
        for name, messages in cases:
            with self.subTest(name):
                async def scenario():
                    async with kf.connect() as ws:
                        for message in messages:
                            await ws.send(message)
                        self.assertEqual(await receive(ws), getinfo_reply([], '"split"'))
                        await next_reply_is_for(self, ws, "after")
                kf.run(scenario())

    def test_empty_message_gets_no_reply(self):
        async def scenario():
            async with kf.connect() as ws:
                await ws.send("")
                await next_reply_is_for(self, ws, "first")
        kf.run(scenario())

    def test_connections_keep_their_own_pending_text(self):
        async def scenario():
            async with kf.connect() as garbage, kf.connect() as half, kf.connect() as clean:
                await garbage.send("this never becomes JSON {")
                await half.send('{"action":"Getinfo",')
                await clean.send('{"action":"Getinfo","id":"clean"}')
                self.assertEqual(await receive(clean), getinfo_reply([], '"clean"'))
                await half.send('"id":"half"}')
                self.assertEqual(await receive(half), getinfo_reply([], '"half"'))
                await garbage.send('{"action":"Getinfo","id":"late"}')
                await next_reply_is_for(self, clean, "still clean")
                await next_reply_is_for(self, half, "half again")
        kf.run(scenario())

    def test_closed_connection_leaves_nothing_behind(self):
        # A new connection often reuses the memory of the one closed before it; it starts afresh.
        async def scenario():
            for attempt in range(5):
                async with kf.connect() as ws:
                    await ws.send("garbage that never becomes JSON {")
                async with kf.connect() as ws:
                    await ws.send('{"action":"Getinfo","id":%d}' % attempt)
                    self.assertEqual(await receive(ws), getinfo_reply([], str(attempt)))
        kf.run(scenario())

    def test_overlong_pending_text_closes_that_connection(self):
        mib = 1024 * 1024
        cases = [
            ("one long message", ['{"never":"' + "z" * (5 * mib)]),
            ("many messages", ['{"never":"'] + ["z" * (mib // 2)] * 10),
        ]
        for name, messages in cases:
            with self.subTest(name):
                async def scenario():
                    async with kf.connect() as bystander:
                        await bystander.send('{"action":"Getinfo",')
                        async with kf.connect(close_timeout=10) as flooding:
                            try:
                                for message in messages:
                                    await flooding.send(message)
                            except websockets.ConnectionClosed:
                                pass
                            await asyncio.wait_for(flooding.wait_closed(), 15)
                            self.assertEqual(flooding.close_code, 1009)
                        await bystander.send('"id":"bystander"}')
                        self.assertEqual(await receive(bystander), getinfo_reply([], '"bystander"'))
                    self.assertEqual(await kf.request('{"action":"Getinfo","id":9}'), getinfo_reply([], "9"))
                kf.run(scenario())
        self.assertIsNone(self.helper.process.poll())


if __name__ == "__main__":
    unittest.main()
