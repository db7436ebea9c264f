#!/usr/bin/env bash
# Collects the texts the sources pass through the message catalog (tr("...") in C++, rzcal::tr "..." in
# the window's Tcl) and merges them into po/zh_CN.po, where new ones wait for their translation.
#   scripts/update_messages.sh           merge new texts into po/zh_CN.po
#   scripts/update_messages.sh --check   only say which texts have no translation (exit 1 if any)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t cpp < <(find src -name '*.cpp' ! -name '*_test.cpp' | sort)
xgettext --from-code=UTF-8 -k -ktr -C --no-location -o "$work/cpp.pot" "${cpp[@]}"
xgettext --from-code=UTF-8 -k -krzcal::tr -L Tcl --no-location -o "$work/tcl.pot" src/gui/main_window.tcl
msgcat --use-first -o "$work/rzcal.pot" "$work"/*.pot
if [ "${1:-}" = --check ]; then
  # msgcmp fails for a text the catalog lacks; a text present but not yet translated counts as missing.
  msgcmp po/zh_CN.po "$work/rzcal.pot"
  untranslated=$(msgattrib --untranslated --no-obsolete po/zh_CN.po | grep -c '^msgid "[^"]' || true)
  if [ "$untranslated" != 0 ]; then
    msgattrib --untranslated --no-obsolete po/zh_CN.po >&2
    exit 1
  fi
  echo "po/zh_CN.po: every text translated"
  exit 0
fi
msgmerge --quiet --update --backup=none --no-fuzzy-matching po/zh_CN.po "$work/rzcal.pot"
echo "po/zh_CN.po merged; translate the entries whose msgstr is empty"
