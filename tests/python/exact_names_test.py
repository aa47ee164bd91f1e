"""create_directory's "exact_names": sent only where the server advertises the extension and the
backend says true for that directory, since a client that trusts it answers lookups there without
asking the server."""

import unittest

import brindle_server as bs
from wire_client import connected

DIRECTORY = bs.Attributes(type=bs.DIRECTORY, mode=0o755, link_count=2)


class Directories(bs.NodeFileSystem):
    """Makes directories; says names are compared exactly in those whose name starts "exact"."""

    def __init__(self):
        self.next_id = 2
        self.plain_creates = 0

    def create_directory(self, parent_id, name, mode):
        self.plain_creates += 1
        self.next_id += 1
        return bs.Item(self.next_id, DIRECTORY)

    def create_directory_telling_exact_names(self, parent_id, name, mode):
        self.next_id += 1
        return bs.Item(self.next_id, DIRECTORY), name.startswith("exact")


class Misanswering(bs.NodeFileSystem):
    def create_directory_telling_exact_names(self, parent_id, name, mode):
        return {"bare": (bs.Item(5, DIRECTORY), 1), "item": bs.Item(5, DIRECTORY), "triple": (1, 2, 3)}[name]


async def made(client, name):
    reply, _ = await client.call("create_directory", parent_id=1, name=name, mode=0o755)
    return reply


class ExactNamesTest(unittest.IsolatedAsyncioTestCase):
    async def test_the_key_goes_out_only_for_a_directory_the_backend_says_compares_exactly(self):
        async with connected(Directories(), extensions=(bs.EXACT_NAMES,)) as client:
            reply = await made(client, "exact")
            self.assertIs(reply["exact_names"], True)
            self.assertEqual(reply["item_attrs"]["name"], "exact")
            self.assertNotIn("exact_names", await made(client, "folded"))

    async def test_without_the_extension_nothing_is_said_and_the_plain_handler_is_asked(self):
        fs = Directories()
        async with connected(fs, extensions=("example",)) as client:
            reply = await made(client, "exact")
            self.assertTrue(reply["ok"])
            self.assertNotIn("exact_names", reply)
        self.assertEqual(fs.plain_creates, 1)

    async def test_a_backend_without_the_hook_promises_nothing_where_it_is_advertised(self):
        class PlainOnly(bs.NodeFileSystem):
            def create_directory(self, parent_id, name, mode):
                return bs.Item(2, DIRECTORY)

        async with connected(PlainOnly(), extensions=(bs.EXACT_NAMES,)) as client:
            reply = await made(client, "exact")
            self.assertTrue(reply["ok"])
            self.assertNotIn("exact_names", reply)

    async def test_an_answer_that_is_not_an_item_and_a_bool_is_eio(self):
        async with connected(Misanswering(), extensions=(bs.EXACT_NAMES,)) as client:
            for name in ("bare", "item", "triple"):
                reply = await made(client, name)
                self.assertEqual((reply["ok"], reply["errno"]), (False, 5), name)
                self.assertIn("(Item, bool) pair", reply["error"])
            self.assertTrue((await client.call("ping"))[0]["ok"])


if __name__ == "__main__":
    unittest.main()
