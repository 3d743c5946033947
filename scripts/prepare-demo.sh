#!/usr/bin/env bash
# Writes the demo settings file var/demo/settings.json (run log and attachment
# uploads under var/demo)
# and builds demo map data under var/demo/maps: a few generated tiles of map
# 100 for zooms 1 to 3 and one zoom-9 block, served to anonymous logins.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p var/demo
settings=var/demo/settings.json
# Each set prints what it stored; the demo's summary says what matters.
kmap() { build/KMapService config --settings "$settings" "$@" >/dev/null; }
kmap set LogPath "$PWD/var/demo/KMapService.log"
kmap set ListenPort "${KMAP_DEMO_PORT:-1616}"
# The demo serves anonymous maps and a known account: this machine only.
kmap set ListenAddress 127.0.0.1
kmap set ServiceRunMode 1  # the console runs the server in its own process
kmap set MetricsPort "${KMAP_DEMO_METRICS_PORT:-9616}"
kmap set AttaTmpPath "$PWD/var/demo/atta_tmp"
# The console's administrator password: made once, kept in var/demo/admin-password.
admin_password_file=var/demo/admin-password
if [ ! -s "$admin_password_file" ]; then
  (umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$admin_password_file")
fi
kmap set LoginPwd "$(cat "$admin_password_file")"

# Demo tiles: 256 x 256 two-colour PNGs with a grid, one colour per zoom.
png_prefix=iVBORw0KGgoAAAANSUhEUgAAAQAAAAEAAQMAAABmvDolAAAABlBMVE
png_suffix=AAAAQUlEQVR42u3WoQ0AMAwDQY+ezVtQHJVGypmY3ACf81kqb90DAAAAALAO6AcAAAAAAPQDAAAAAAD6AQAAAACAYeACgL53n6m5LDoAAAAASUVORK5CYII=
declare -A palette=(
  [1]=Wq0994eHhOWBQZ  # water blue
  [2]=XI4b54eHhTH8HI  # green
  [3]=Xy7+l4eHgfFGx5  # paper
  [9]=Xg4OB4eHiuUhey  # grey
)
source_dir=var/demo/tile-source
rm -rf "$source_dir"
write_tile() {  # zoom x y
  mkdir -p "$source_dir/$1/$2"
  echo "$png_prefix${palette[$1]}$png_suffix" | base64 -d >"$source_dir/$1/$2/$3.png"
}
for z in 1 2 3; do
  side=$((1 << z))
  for ((x = 0; x < side; x++)); do
    for ((y = 0; y < side; y++)); do write_tile "$z" "$x" "$y"; done
  done
done
for x in 420 421 422 423; do  # part of the zoom-9 block of columns 256-511, rows 0-255
  for y in 193 194 195 196; do write_tile 9 "$x" "$y"; done
done

maps="$PWD/var/demo/maps"
rm -rf "$maps/100"
build/KMapService tiles import "$source_dir" --map 100 --out "$maps" --settings "$settings"

kmap set MapServicePath "$maps"
kmap set MapServiceFlag 1
kmap set MapServiceAuthFlag 0  # anonymous logins on
kmap set MapServiceMapSelect "100 0"
echo "demo settings: $settings"

# The user service: a private MariaDB under var/demo/db (started here; the
# run script stops it), the server pointed at it, and one demo account.
db_dir=var/demo/db
db_port=${KMAP_DEMO_DB_PORT:-13306}
scripts/mariadb.sh start "$db_dir" "$db_port"
db_password=$(cat "$db_dir/password")
kmap set UserServiceFlag 1
kmap set MysqlHost "127.0.0.1:$db_port"
kmap set MysqlUser kmap
kmap set MysqlPwd "$db_password"
# Account "demo" (password "demo", id 1001) may log in from a PC whose
# machine code is 1 and from a phone whose machine code is 2. The password
# goes in on standard input; --replace lets a second run overwrite the
# account the first one made.
printf 'demo\n' | build/KMapService user add demo --id 1001 --device 0x1 --device 0x2 --replace --settings "$settings"
