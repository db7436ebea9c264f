#!/usr/bin/env python3
"""A reader of exported images that groups them into a multispectral rig by the public rules of the open
photogrammetry toolchain, written here from those rules:

- a photo is a TIFF whose size can be read; its band is the XMP property Camera:BandName (element or
  attribute, spaces and anything but letters and digits dropped; "RGB" without one), its rig camera the
  XMP Camera:RigCameraIndex (element or attribute; 0 without one), its capture the XMP attribute
  Camera:CaptureUUID of an rdf:Description (else the capture time, DateTimeOriginal plus SubSecTime);
  XMP prefixes are taken as written, without resolving namespaces;
- position: the GPS latitude, longitude and altitude, signed by their references;
- focal ratio (focal length over sensor width): FocalLengthIn35mmFilm / 36 when positive, else the focal
  length over the width times the focal plane's pixel size; else the default 0.85, which is no focal length;
- photos of 2 to 8 bands with the same number of photos each make a rig, bands in the order of the rig
  camera index of their first photo; the first band is the primary one;
- every primary photo has a capture of its own, every photo's capture is a primary photo's.

Usage: rig_reader.py EXPORT_FOLDER PRODUCT_FOLDER --bands N --captures N
Checks the rig found against the expected counts and every photo's position against its product's
(the product of capture C is C_Multi.tif in PRODUCT_FOLDER); exits 1 saying what differs.
"""

import argparse
import os
import re
import struct
import sys
import xml.parsers.expat

DEFAULT_FOCAL_RATIO = 0.85
MM_PER_UNIT = {2: 25.4, 3: 10.0, 4: 1.0, 5: 0.001}


class Corrupted(Exception):
    pass


def read_tiff(path):
    """Base, EXIF and GPS entries of the first directory, and the XMP packet."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"II":
        order = "<"
    elif data[:2] == b"MM":
        order = ">"
    else:
        raise Corrupted("not a TIFF")
    if struct.unpack(order + "H", data[2:4])[0] != 42:
        raise Corrupted("not a classic TIFF")
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8, 11: 4, 12: 8}

    def directory(offset):
        entries = {}
        count = struct.unpack(order + "H", data[offset:offset + 2])[0]
        for i in range(count):
            at = offset + 2 + 12 * i
            tag, kind, n = struct.unpack(order + "HHI", data[at:at + 8])
            length = sizes.get(kind, 1) * n
            where = at + 8 if length <= 4 else struct.unpack(order + "I", data[at + 8:at + 12])[0]
            raw = data[where:where + length]
            if kind == 2:
                value = raw.rstrip(b"\0").decode("latin-1")
            elif kind == 3:
                value = list(struct.unpack(order + "%dH" % n, raw))
            elif kind == 4:
                value = list(struct.unpack(order + "%dI" % n, raw))
            elif kind in (5, 10):
                parts = struct.unpack(order + ("%dI" if kind == 5 else "%di") % (2 * n), raw)
                value = [parts[2 * k] / parts[2 * k + 1] if parts[2 * k + 1] else None for k in range(n)]
            else:
                value = raw
            entries[tag] = value
        return entries

    base = directory(struct.unpack(order + "I", data[4:8])[0])
    exif = directory(base[34665][0]) if 34665 in base else {}
    gps = directory(base[34853][0]) if 34853 in base else {}
    start, end = data.find(b"<x:xmpmeta"), data.find(b"</x:xmpmeta")
    xmp = data[start:end + len(b"</x:xmpmeta>")] if 0 <= start < end else b""
    return base, exif, gps, xmp


def descriptions(xmp):
    """Each rdf:Description as a dict: "@prefix:name" for attributes, "prefix:name" for a child's text or
    the items of its rdf:Seq joined by spaces."""
    found = []
    stack = []
    parser = xml.parsers.expat.ParserCreate()  # no namespace processing: names as written

    def start(name, attributes):
        if name == "rdf:Description":
            found.append({"@" + key: value for key, value in attributes.items()})
        stack.append([name, "", []])  # name, text, items of an rdf:Seq inside

    def end(name):
        element, text, items = stack.pop()
        if element == "rdf:li" and len(stack) >= 2:
            stack[-2][2].append(text.strip())
        elif found and stack and stack[-1][0] == "rdf:Description":
            value = " ".join(items) if items else text.strip()
            if value:
                found[-1][element] = value

    def characters(text):
        if stack:
            stack[-1][1] += text

    parser.StartElementHandler, parser.EndElementHandler = start, end
    parser.CharacterDataHandler = characters
    if xmp:
        parser.Parse(xmp, True)
    return found


def first(entries, *names):
    for entry in entries:
        for name in names:
            if name in entry:
                return entry[name]
    return None


def one(entries, tag):
    value = entries.get(tag)
    return value[0] if isinstance(value, list) else value


def position_of(gps):
    """Latitude and longitude signed by their references, altitude negative below the reference."""
    def degrees(tag, ref, negative):
        if tag not in gps:
            return None
        d, m, s = gps[tag]
        return (d + m / 60 + s / 3600) * (-1 if gps.get(ref, "") in negative else 1)
    altitude = None
    if 6 in gps:
        ref = gps.get(5, b"\0")
        altitude = gps[6][0] * (-1 if ref and ref[0] > 0 else 1)
    return degrees(2, 1, ("S", "s")), degrees(4, 3, ("W", "w")), altitude


class Photo:
    def __init__(self, path):
        self.filename = os.path.basename(path)
        try:
            base, exif, gps, xmp = read_tiff(path)
            self.width, self.height = one(base, 256), one(base, 257)
        except (Corrupted, struct.error, KeyError, IndexError) as error:
            raise Corrupted("%s: %s" % (self.filename, error))
        if not self.width or not self.height:
            raise Corrupted("%s: no image size" % self.filename)
        self.make = (base.get(271) or "").strip()
        self.model = (base.get(272) or "").strip()

        self.latitude, self.longitude, self.altitude = position_of(gps)

        self.capture_time = None
        if 36867 in exif:
            sub = exif.get(37520, "0") or "0"
            self.capture_time = exif[36867] + "." + sub

        entries = descriptions(xmp)
        band = first(entries, "Camera:BandName", "@Camera:BandName")
        self.band_name = re.sub("[^A-Za-z0-9]+", "", band.replace(" ", "")) if band else "RGB"
        index = first(entries, "@Camera:RigCameraIndex", "Camera:RigCameraIndex")
        self.band_index = int(index) if index is not None else 0
        self.capture_uuid = first(entries, "@Camera:CaptureUUID")

        self.focal_ratio = DEFAULT_FOCAL_RATIO
        focal_35 = one(exif, 41989)
        focal = one(exif, 37386)
        unit = one(exif, 41488)
        per_unit = one(exif, 41486) or one(exif, 41487)
        if focal_35 and focal_35 > 0:
            self.focal_ratio = focal_35 / 36.0
        elif focal and unit in MM_PER_UNIT and per_unit and per_unit > 0:
            self.focal_ratio = focal / (self.width / per_unit * MM_PER_UNIT[unit])

    def capture_id(self):
        return self.capture_uuid if self.capture_uuid is not None else self.capture_time

    def camera_id(self):
        return (self.make, self.model, self.width, self.height, round(self.focal_ratio, 6))


def rig_of(photos):
    bands, indexes = {}, {}
    for photo in photos:
        bands.setdefault(photo.band_name, []).append(photo)
        indexes.setdefault(photo.band_name, photo.band_index)
    if not 2 <= len(bands) <= 8:
        raise RuntimeError("%d band(s): not a multi-camera rig" % len(bands))
    counts = {name: len(members) for name, members in bands.items()}
    if len(set(counts.values())) != 1:
        raise RuntimeError("bands with different numbers of photos: %s" % counts)
    return sorted(bands.items(), key=lambda item: indexes[item[0]])


def captures_of(rig):
    primary_name, primaries = rig[0]
    by_id = {}
    for photo in primaries:
        key = photo.capture_id()
        if key is None or key in by_id:
            raise RuntimeError("%s: no capture of its own" % photo.filename)
        by_id[key] = (photo, [])
    for name, members in rig[1:]:
        for photo in members:
            if photo.capture_id() not in by_id:
                raise RuntimeError("%s: its capture has no %s photo" % (photo.filename, primary_name))
            by_id[photo.capture_id()][1].append(photo)
    return list(by_id.values())


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("export")
    arguments.add_argument("products")
    arguments.add_argument("--bands", type=int, required=True)
    arguments.add_argument("--captures", type=int, required=True)
    options = arguments.parse_args()

    problems = []
    photos = []
    for name in sorted(os.listdir(options.export)):
        if name.lower().endswith((".tif", ".tiff")):
            try:
                photos.append(Photo(os.path.join(options.export, name)))
            except Corrupted as error:
                problems.append("dropped as corrupted: %s" % error)
    try:
        rig = rig_of(photos)
        captures = captures_of(rig)
    except RuntimeError as error:
        print("PROBLEM: no rig: %s" % error)
        return 1
    print("%d bands of %d photos each: %s" % (len(rig), len(rig[0][1]), ", ".join(name for name, _ in rig)))
    print("%d captures of 1 primary (%s) and %s secondary photos" %
          (len(captures), rig[0][0], sorted({len(secondaries) for _, secondaries in captures})))

    if len(rig) != options.bands:
        problems.append("%d bands, not %d" % (len(rig), options.bands))
    if any(len(members) != options.captures for _, members in rig):
        problems.append("bands of other than %d photos" % options.captures)
    if len(captures) != options.captures:
        problems.append("%d captures, not %d" % (len(captures), options.captures))
    for primary, secondaries in captures:
        if len(secondaries) != options.bands - 1:
            problems.append("%s: %d secondary photos" % (primary.filename, len(secondaries)))
    if len({photo.camera_id() for photo in photos}) != 1:
        problems.append("the bands are not one camera: %s" % {photo.camera_id() for photo in photos})

    products = {}
    for photo in photos:
        if photo.focal_ratio == DEFAULT_FOCAL_RATIO or not photo.focal_ratio > 0:
            problems.append("%s: no usable focal length" % photo.filename)
        capture = photo.filename.rsplit("_", 1)[0]
        if capture not in products:
            _, _, gps, _ = read_tiff(os.path.join(options.products, capture + "_Multi.tif"))
            products[capture] = position_of(gps)
        lat, lon, alt = products[capture]
        if photo.latitude is None or abs(photo.latitude - lat) > 1e-9 or abs(photo.longitude - lon) > 1e-9 or \
                abs(photo.altitude - alt) > 1e-6:
            problems.append("%s at %s, %s, %s; its product at %s, %s, %s" %
                            (photo.filename, photo.latitude, photo.longitude, photo.altitude, lat, lon, alt))
    print("focal length: %.1f px" % (photos[0].focal_ratio * photos[0].width))
    for problem in problems:
        print("PROBLEM: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
