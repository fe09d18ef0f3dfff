"""A test case that works in a temporary folder of its own, removed after each test."""
import os
import tempfile
import unittest


class WorkDirTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.dir = self.work.name

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)
