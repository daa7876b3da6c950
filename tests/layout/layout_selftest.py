#!/usr/bin/env python3
"""The layout check against a scratch copy of the tree: the copy as it is
passes, and each fault written into it (a forbidden include in either form, a
stale loop exception, an arrow against the ranks, one that closes a loop or
one no include uses, an include past a face, a face too wide or naming a
header that is gone, a module missing from its table or one that is gone)
fails it with a line naming the fault."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, HERE)
import layout_check  # noqa: E402


def copy_tree(dst):
    skip = shutil.ignore_patterns('build*', '.git', '__pycache__')
    for top in layout_check.SCANNED:
        shutil.copytree(os.path.join(ROOT, top), os.path.join(dst, top), ignore=skip)
    os.makedirs(os.path.join(dst, 'tests', 'layout'))
    # What tools/ takes from tests/ (the loopback reservation).
    shutil.copytree(os.path.join(ROOT, 'tests', 'support'), os.path.join(dst, 'tests', 'support'),
                    ignore=skip)
    shutil.copy(os.path.join(HERE, 'arrows.txt'), os.path.join(dst, 'tests', 'layout'))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(text)


def add_include(root, path, header, angle=False):
    full = os.path.join(root, path)
    with open(full) as f:
        text = f.read()
    form = f'<{header}>' if angle else f'"{header}"'
    write(root, path, f'#include {form}\n' + text)


def add_arrow(root, line):
    with open(os.path.join(root, 'tests', 'layout', 'arrows.txt'), 'a') as f:
        f.write(line + '\n')


def drop_include(root, path, header):
    full = os.path.join(root, path)
    with open(full) as f:
        lines = [l for l in f if f'"{header}"' not in l]
    write(root, path, ''.join(lines))


def faults(root):
    arrows = os.path.join(root, 'tests', 'layout', 'arrows.txt')
    return layout_check.check_includes(root, arrows) + layout_check.check_tables(root)


E = 'vuridodid/lib/engine'
# (what is done to the copy, a text the fault line must hold)
CASES = [
    ('the data mover reaches into the library',
     lambda r: add_include(r, 'lib/xcomm.cc', 'vuridodid/lib/base/bp_error.h'),
     'no arrow lib -> vuridodid/lib/base'),
    ('the runtime core reaches up into storage',
     lambda r: add_include(r, 'lib_quillon_c/core/errstack.cc', 'lib_quillon_c/store/bplustree.h'),
     'no arrow lib_quillon_c/core -> lib_quillon_c/store'),
    ('the plug-in skips the zavo2 API',
     lambda r: add_include(r, 'plugin/pgnzavo.cc', 'vuridodid/lib/handle/bp_handle.h'),
     'no arrow plugin -> vuridodid/lib/handle'),
    ('the base area reaches up into a handle',
     lambda r: add_include(r, 'vuridodid/lib/base/bp_error.cc', 'vuridodid/lib/handle/bp_handle.h'),
     'no arrow vuridodid/lib/base -> vuridodid/lib/handle'),
    ('the product includes a test peer',
     lambda r: add_include(r, 'vuridodid/lib/handle/bp_handle.cc', 'tools/store/vd_store.h'),
     'never includes tests or tools'),
    ('an engine sibling includes the other',
     lambda r: (write(r, f'{E}/cluster/bp_cluster.h', '#pragma once\n'),
                write(r, f'{E}/index/bp_index.cc', f'#include "{E}/cluster/bp_cluster.h"\n')),
     f'no arrow {E}/index -> {E}/cluster'),
    ('an engine sub-area includes one above it',
     lambda r: (write(r, f'{E}/blob/bp_blob.h', '#pragma once\n'),
                write(r, f'{E}/disk/bp_disk.cc', f'#include "{E}/blob/bp_blob.h"\n')),
     f'no arrow {E}/disk -> {E}/blob'),
    ('the engine includes a handle',
     lambda r: write(r, f'{E}/local/bp_local.cc', '#include "vuridodid/lib/handle/bp_handle.h"\n'),
     f'no arrow {E}/local -> vuridodid/lib/handle'),
    ('a tool includes an engine header other than its face',
     lambda r: (write(r, f'{E}/state/bp_states.h', '#pragma once\n'),
                add_include(r, 'tools/store/vd_store_seam.cc', f'{E}/state/bp_states.h')),
     'only vuridodid/lib/engine/bp_engine.h'),
    ('a benchmark includes an engine sub-area\'s internal header',
     lambda r: (write(r, f'{E}/cluster/bp_cluster_x_internal.h', '#pragma once\n'),
                write(r, 'tools/bench/x_bench.cc', f'#include "{E}/cluster/bp_cluster_x_internal.h"\n')),
     'outside the engine only'),
    ('an internal header is used outside its folder',
     lambda r: add_include(r, 'lib_quillon_c/io/file.cc', 'lib_quillon_c/store/bplustree_internal.h'),
     'an _internal.h header is for its own folder'),
    # The angle-bracket form reaches the tree through the root on the include path.
    ('an engine file includes a handle by <...>',
     lambda r: add_include(r, f'{E}/blob/bp_blob.cc', 'vuridodid/lib/handle/bp_handle.h', angle=True),
     f'no arrow {E}/blob -> vuridodid/lib/handle'),
    ('an engine sibling includes the other by <...>',
     lambda r: add_include(r, f'{E}/index/bp_index.cc', f'{E}/cluster/object/bp_cluster.h', angle=True),
     f'no arrow {E}/index -> {E}/cluster'),
    ('a tool includes an engine header other than its face by <...>',
     lambda r: add_include(r, 'tools/store/vd_store_seam.cc', f'{E}/state/bp_states.h', angle=True),
     'only vuridodid/lib/engine/bp_engine.h'),
    ('an internal header is used outside its folder by <...>',
     lambda r: add_include(r, 'lib_quillon_c/io/file.cc', 'lib_quillon_c/store/bplustree_internal.h',
                           angle=True),
     'an _internal.h header is for its own folder'),
    ('the runtime core reaches up into storage by <...>',
     lambda r: add_include(r, 'lib_quillon_c/core/errstack.cc', 'lib_quillon_c/store/bplustree.h',
                           angle=True),
     'no arrow lib_quillon_c/core -> lib_quillon_c/store'),
    ('the registry includes a handle again',
     lambda r: add_include(r, 'vuridodid/lib/access/bp_server_registry.cc',
                           'vuridodid/lib/handle/bp_handle.h'),
     'no arrow vuridodid/lib/access -> vuridodid/lib/handle'),
    # The cluster store's sub-folders: outside one only its face, between
    # them only their ranks.
    ('another sub-area reaches past a cluster sub-folder\'s face',
     lambda r: add_include(r, f'{E}/match/bp_blocklet_matcher.cc', f'{E}/cluster/object/bp_cluster_blocklets.h'),
     f'from outside {E}/cluster/object only its face'),
    ('a cluster sub-folder reaches past a sibling\'s face',
     lambda r: add_include(r, f'{E}/cluster/view/bp_cluster_view.cc', f'{E}/cluster/cache/bp_cluster_pool.h'),
     f'from outside {E}/cluster/cache only its face'),
    ('the engine\'s open reaches past a cluster sub-folder\'s face by <...>',
     lambda r: add_include(r, f'{E}/bp_engine.cc', f'{E}/cluster/store/bp_cluster_reuse_table.h', angle=True),
     f'from outside {E}/cluster/store only its face'),
    ('a benchmark reaches past a cluster sub-folder\'s face',
     lambda r: add_include(r, 'tools/bench/cluster_cache_bench.cc', f'{E}/cluster/cache/bp_cluster_queue.h'),
     f'from outside {E}/cluster/cache only its face'),
    ('a cluster sub-folder includes one above it, face or not',
     lambda r: add_include(r, f'{E}/cluster/log/bp_cluster_header_log.cc', f'{E}/cluster/cache/bp_cluster_cache.h'),
     f'no arrow {E}/cluster/log -> {E}/cluster/cache'),
    ('a cluster sub-folder includes an engine sub-area above cluster/',
     lambda r: (write(r, f'{E}/txn/bp_transaction.h', '#pragma once\n'),
                add_include(r, f'{E}/cluster/object/bp_cluster.cc', f'{E}/txn/bp_transaction.h')),
     f'no arrow {E}/cluster/object -> {E}/txn'),
    ('the index includes a cluster sub-folder\'s face',
     lambda r: add_include(r, f'{E}/index/bp_index.cc', f'{E}/cluster/view/bp_cluster_view.h'),
     f'no arrow {E}/index -> {E}/cluster/view'),
    ('a sub-folder\'s internal header is used by its sibling',
     lambda r: add_include(r, f'{E}/cluster/cache/bp_cluster_pool.cc', f'{E}/cluster/object/bp_cluster_internal.h'),
     'an _internal.h header is for its own folder'),
    ('the table gains an arrow between cluster sub-folders',
     lambda r: add_arrow(r, f'{E}/cluster/log -> {E}/cluster/cache'),
     f'arrow {E}/cluster/log -> {E}/cluster/cache inside the ranks of {E}/cluster'),
    ('the table gains an arrow from a sub-area into a sibling\'s sub-folder',
     lambda r: add_arrow(r, f'{E}/index -> {E}/cluster/object'),
     f'arrow {E}/index -> {E}/cluster/object inside the ranks of {E}'),
    ('a face grows past three headers',
     lambda r: add_arrow(r, f'face {E}/index: bp_index.h, bp_cycle.h, bp_index_tree.h, bp_index_cache.h'),
     'a face is one to 3 headers'),
    ('a face names a header that is gone',
     lambda r: os.remove(os.path.join(r, f'{E}/cluster/object/bp_sort_blocklet.h')),
     f'the face of {E}/cluster/object names bp_sort_blocklet.h, which is gone'),
    # The table: inside a group only the ranks decide.
    ('the table gains an arrow from index to its sibling cluster',
     lambda r: add_arrow(r, f'{E}/index -> {E}/cluster'),
     f'arrow {E}/index -> {E}/cluster inside the ranks of {E}'),
    ('the table gains an upward arrow beside a downward one',
     lambda r: add_arrow(r, f'{E}/cluster -> {E}/blob'),
     f'arrow {E}/cluster -> {E}/blob inside the ranks of {E}'),
    ('the table gains an upward arrow in the utility library',
     lambda r: add_arrow(r, 'lib_quillon_c/core -> lib_quillon_c/net'),
     'inside the ranks of lib_quillon_c'),
    ('an area is ranked twice',
     lambda r: add_arrow(r, 'ranks vuridodid: lib/engine'),
     'ranked twice'),
    ('the arrows between groups close a loop',
     lambda r: add_arrow(r, 'lib_quillon_c/core -> libfilter'),
     'the arrows close a loop: lib_quillon_c/core -> libfilter -> lib_quillon_c/core'),
    ('the arrows between top folders close a loop',
     lambda r: add_arrow(r, 'lib -> plugin'),
     'the arrows close a loop'),
    ('the table holds an arrow nothing uses',
     lambda r: add_arrow(r, 'plugin -> libfilter'),
     'arrow plugin -> libfilter is used by no include'),
    ('an arrow\'s last user goes',
     lambda r: drop_include(r, 'plugin/pgnzavo.h', 'vuridodid/api/zavo2.h'),
     'arrow plugin -> vuridodid/api is used by no include'),
    ('a loop is mended but its exception stays',
     lambda r: drop_include(r, 'lib_quillon_c/low/low_log.cc', 'lib_quillon_c/core/rs_assert.h'),
     'exception of loop low-core no longer needed'),
    ('a module arrives without a line in its table',
     lambda r: write(r, 'vuridodid/lib/parse/bp_new_module.cc', '// new\n'),
     'name no line for parse/bp_new_module'),
    ('a module of the engine without a line',
     lambda r: write(r, f'{E}/disk/bp_unlisted_module.h', '#pragma once\n'),
     'name no line for disk/bp_unlisted_module'),
    ('a table names a module that is gone',
     lambda r: os.remove(os.path.join(r, 'vuridodid/lib/parse/bp_store_segment.cc')) or
     os.remove(os.path.join(r, 'vuridodid/lib/parse/bp_store_segment.h')),
     'parse/bp_store_segment, which is gone'),
]


class LayoutSelfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='layout-')
        cls.clean = os.path.join(cls.scratch, 'clean')
        copy_tree(cls.clean)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_the_tree_as_it_is_passes(self):
        self.assertEqual(faults(self.clean), [])

    def test_each_fault_fails_the_check(self):
        for n, (what, change, expect) in enumerate(CASES):
            with self.subTest(what):
                root = os.path.join(self.scratch, f'case{n}')
                shutil.copytree(self.clean, root)
                change(root)
                found = faults(root)
                self.assertTrue(any(expect in f for f in found),
                                f'{what}: no fault holding "{expect}" in {found}')
                shutil.rmtree(root)


if __name__ == '__main__':
    unittest.main()
