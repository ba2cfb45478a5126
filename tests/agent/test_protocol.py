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

    def test_bad_text_is_answered_once_and_the_connection_goes_on(self):
        # What a page's script sends by mistake (a list holds the frames of one message); each is
        # followed on the same connection by a valid request, answered right after the one Unsupport.
        cases = [
            ("an object as it prints", "[object Object]"),
            ("a number", "42"),
            ("undefined", "undefined"),
            ("a trailing comma", '{"action":"Getinfo",}'),
            ("a lone closing brace", "}"),
            ("white space, then garbage", " \r\n\t garbage"),
            ("a JSON string", '"Getinfo"'),
            ("brackets that do not match", '[{"action":"Getinfo"]}'),
            ("a number in two frames", ["4", "2"]),
            ("an object as it prints, in two frames", ["[object ", "Object]"]),
        ]
        for name, text in cases:
            with self.subTest(name):
                async def scenario():
                    async with kf.connect() as ws:
                        await ws.send(iter(text) if isinstance(text, list) else text)
                        await ws.send('{"action":"Getinfo","id":"after"}')
                        self.assertEqual(await receive(ws), UNSUPPORT)
                        self.assertEqual(await receive(ws), getinfo_reply([], '"after"'))
                        await next_reply_is_for(self, ws, "nothing more")
                kf.run(scenario())

    def test_each_document_of_a_message_is_answered_in_order(self):
        first, second = getinfo_reply([], "1"), getinfo_reply([], "2")
        # (case, messages sent one after the other, the replies in order)
        cases = [
            ("two documents", ['{"action":"Getinfo","id":1}{"action":"Getinfo","id":2}'], [first, second]),
            ("white space between and after", ['{"action":"Getinfo","id":1} \n\t{"action":"Getinfo","id":2}\n'],
             [first, second]),
            ("a request, an unknown action, an array", ['{"action":"Getinfo","id":1}{"action":"Stop","id":2}[3]'],
             [first, UNSUPPORT, UNSUPPORT]),
            ("a broken document, then a good one", ['{"action":"Getinfo",}{"action":"Getinfo","id":2}'],
             [UNSUPPORT, second]),
            ("a document, then garbage", ['{"action":"Getinfo","id":1} x'], [first, UNSUPPORT]),
            ("a document and the start of the next", ['{"action":"Getinfo","id":1}{"action":', '"Getinfo","id":2}'],
             [first, second]),
            ("white space only", [" ", "\n\t \r"], []),
            ("white space, then a document", ["  \n", '{"action":"Getinfo","id":1}'], [first]),
        ]
        for name, messages, replies in cases:
            with self.subTest(name):
                async def scenario():
                    async with kf.connect() as ws:
                        for message in messages:
                            await ws.send(message)
                        self.assertEqual([await receive(ws) for _ in replies], replies)
                        await next_reply_is_for(self, ws, "nothing more")
                kf.run(scenario())

    def test_debug_lines_of_long_texts_are_cut(self):
        # Each request's length is set exactly by its padding; its reply echoes the "id".
        def getinfo_of_length(length, fill="p"):
            head = '{"action":"Getinfo","id":"'
            return head + fill * (length - len(head) - 2) + '"}'
        head = '{"action":"Getinfo","id":"'
        cut_in_character = head + "p" * (1023 - len(head)) + '\u00e9pp"}'  # "é" in bytes 1024 and 1025
        cases = [
            ("1 KiB exactly", getinfo_of_length(1024)),
            ("one byte more", getinfo_of_length(1025)),
            ("cut inside a character", cut_in_character),
            ("3 MB", getinfo_of_length(3 * 1000 * 1000)),
            ("3 MB Play", '{"action":"Play","application":"vlc","id":"play","params":{"files":[%s]}}'
             % ",".join(['{"url":"https://media.example/%s.mkv"}' % ("v" * 2950)] * 1000)),
        ]
        for name, request in cases:
            with self.subTest(name):
                before = len(self.helper.stderr().encode("utf-8"))
                reply = self.request(request)
                log = self.helper.stderr().encode("utf-8")[before:].decode("utf-8")
                self.check_logged(log, "On Message :  ", request)
                self.check_logged(log, "msg: ", reply)
                self.assertNotIn("\ufffd", log)
                # Far less than the request once, let alone twice.
                self.assertLess(len(log), 16 * 1024)

    def check_logged(self, log, marker, text):
        """The debug line after marker holds text whole when it is at most 1 KiB, else its first
        1 KiB (backed off to a character start) and a note of its full length."""
        encoded = text.encode("utf-8")
        line = next((l for l in log.splitlines() if marker in l), None)
        self.assertIsNotNone(line, log)
        logged = line.split(marker, 1)[1]
        if len(encoded) <= 1024:
            self.assertTrue(logged.startswith(text), logged)
            self.assertNotIn("bytes in all", logged)
        else:
            note = "... (%d bytes in all)" % len(encoded)
            self.assertIn(note, logged)
            cut = 1024
            while encoded[cut] & 0xC0 == 0x80:  # not inside a character
                cut -= 1
            self.assertEqual(logged.split(note)[0].encode("utf-8"), encoded[:cut])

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
