#!/usr/bin/env python3
"""Writes a large Quorvel35 configuration file for benchmarks and load tests.

The file has the export format that the server reads: seventeen sections, each a line
"#<table>", a line of column names and one line per row, comma-separated, lines ended by CR LF,
8-bit Windows-1252 text (or UTF-16 little-endian with byte-order mark).

N devices (PLCs on 127.0.0.1, one port each from --base-port on) get M data items each. About a
tenth of a device's items stand directly under the device (DataItemsRoot), the rest in folders of
at most 100 items (DataItems). The items cycle through every memory area and data type, some
scaled, some alarmed, some arrays and bit fields, with addresses that never overlap within an
area. The output depends on the arguments only: the same arguments give the same bytes.

    python3 examples/generate_config.py --devices 100 --items 1000 --output /tmp/large.txt
"""

import argparse
import sys

# Column names of the seventeen tables, written on the line after each section header. The
# server identifies columns by position only; the names are for people.
RESERVED = "Reserved"
COLUMNS = {
    "Conversions": ["Id", "Reserved1", "Name", "Reserved3", "ConversionType", "EngineeringLow",
                    "EngineeringHigh", "RawLow", "RawHigh", "ClampMode", "ClampLow", "ClampHigh"],
    "SimulationSignals": ["Id", "Reserved1", "Name", "Reserved3", "SignalType", "Offset", "Amplitude",
                          "Period", "Phase", "Duty", "Steps"],
    "DigitalAlarmDefinitions": ["Id", "Reserved1", "Name", "Reserved3", "UpdatePeriod", "NormalMessageOn",
                                "NormalMessage", "Enabled", "AlarmValue", "Message", "Severity",
                                "AckRequired"],
    "LimitAlarmDefinitions": ["Id", "Reserved1", "Name", "Reserved3", "UpdatePeriod", "NormalMessageOn",
                              "NormalMessage", "Deadband"]
    + [f"{limit}{field}" for limit in ("LoLo", "Lo", "Hi", "HiHi")
       for field in ("Enabled", "Limit", "Message", "Severity", "AckRequired")],
    "DeviceParameters": ["Id", "Reserved1", "Name", "Reserved3", "ReadMaxBits", "Limit5", "ReadMaxWords",
                         "Limit7"] + [f"Switch{i}" for i in range(8, 12)]
    + ["WriteMaxBits", "WriteMaxWords", "Limit14", "Limit15"] + [f"Switch{i}" for i in range(16, 37)]
    + ["WordSwap", "BitReversal"],
}
TEMPLATE_ROOT_COLUMNS = ["Id", "Reserved1", "Name", "Flags", "Description"]
TEMPLATE_FOLDER_COLUMNS = ["Id", "RootId", "ParentId", "Name", "Flags", "Simulated", "Reserved6", "Reserved7"]
DATA_ITEM_COLUMNS = (
    ["Id", "ParentId", "Name", "Flags", "Reserved4", "Simulated", "SignalId", "IsArray", "ArrayBase",
     "ArrayLength", "HasFixedValue", "FixedValue", "HasConversion", "ConversionId"]
    + [f"Text{i}" for i in range(14, 19)] + ["Reserved19", "Reserved20", "Reserved21"]
    + [f"Text{i}" for i in range(22, 26)]
    + ["Area", "Address", "IsBitField", "BitOffset", "BitWidth", "DataType", "StringLength", "HasAlarms",
       "ItemText", "DigitalAlarmId", "LimitAlarmId", "AccessMode"])
for family in ("1", "2"):
    COLUMNS[f"Template{family}FoldersRoot"] = TEMPLATE_ROOT_COLUMNS
    COLUMNS[f"Template{family}Folders"] = TEMPLATE_FOLDER_COLUMNS
    COLUMNS[f"Template{family}DataItemsRoot"] = DATA_ITEM_COLUMNS
    COLUMNS[f"Template{family}DataItems"] = DATA_ITEM_COLUMNS
COLUMNS["Devices"] = ["Id", "Reserved1", "Name", "Flags", "Simulated", "Address", "Port", "CpuNumber",
                      "ModelKey", "ParameterSetId", "ReceiveTimeout", "SendTimeout", "FailureLimit", "Delay",
                      "HoldOff", "ReadGapBits", "ReadGapWords", "UsesTemplate1", "Template1Id",
                      "UsesTemplate2", "Template2Id", "TemplateBase", "Reserved22"]
COLUMNS["Folders"] = ["Id", "DeviceId", "ParentId", "Name", "Flags", "Simulated", "Reserved6", "Reserved7",
                      "UsesTemplate1", "Template1Id", "UsesTemplate2", "Template2Id", "TemplateBase"]
COLUMNS["DataItemsRoot"] = DATA_ITEM_COLUMNS
COLUMNS["DataItems"] = DATA_ITEM_COLUMNS

# The order in which the server reads the tables; the file keeps it too.
TABLE_ORDER = ["Conversions", "SimulationSignals", "DigitalAlarmDefinitions", "LimitAlarmDefinitions",
               "DeviceParameters", "Template1FoldersRoot", "Template1Folders", "Template1DataItemsRoot",
               "Template1DataItems", "Template2FoldersRoot", "Template2Folders", "Template2DataItemsRoot",
               "Template2DataItems", "Devices", "Folders", "DataItemsRoot", "DataItems"]

HIDDEN = 0x40000000  # node flag: addressable but not browsed


def field(value):
    """One field in the export's form: texts quoted (quotes doubled), empty texts empty,
    booleans 1 or 0, numbers as they are."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, str):
        return '"' + value.replace('"', '""') + '"' if value else ""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def data_item(item_id, parent, name, *, area, address, data_type, flags=0, simulated=False, signal=0,
              array_length=0, fixed_value=None, conversion=0, bit_field=None, string_length=0,
              item_text="", digital_alarm=0, limit_alarm=0, read_only=False):
    """The 38 columns of a data-item row."""
    row = [item_id, parent, name, flags, False, simulated, signal, array_length > 0, 0, array_length,
           fixed_value is not None, fixed_value or "", conversion != 0, conversion,
           "", "", "", "", "", 0, 0, False, "", "", "", "",
           area, address, bit_field is not None, bit_field[0] if bit_field else 0,
           bit_field[1] if bit_field else 0, data_type, string_length,
           digital_alarm != 0 or limit_alarm != 0, item_text, digital_alarm, limit_alarm, 1 if read_only else 0]
    assert len(row) == len(DATA_ITEM_COLUMNS)
    return row


def device(device_id, name, port, *, model_key=4, parameter_set=0, simulated=False, flags=0, cpu=0,
           template1=0, template2=0, template_base=0, address="127.0.0.1"):
    row = [device_id, 0, name, flags, simulated, address, port, cpu, model_key, parameter_set, 1000, 1000, 3,
           0, 5000, 16, 8, template1 != 0, template1, template2 != 0, template2, template_base, 0]
    assert len(row) == len(COLUMNS["Devices"])
    return row


def folder(folder_id, device_id, parent, name, *, simulated=False, flags=0, template1=0, template2=0,
           template_base=0):
    row = [folder_id, device_id, parent, name, flags, simulated, 0, 0, template1 != 0, template1,
           template2 != 0, template2, template_base]
    assert len(row) == len(COLUMNS["Folders"])
    return row


def device_parameters(set_id, name, *, read_max_bits, read_max_words, write_max_bits, write_max_words,
                      word_swap=False, bit_reversal=False):
    row = ([set_id, 0, name, 0, read_max_bits, 0, read_max_words, 0] + [False] * 4
           + [write_max_bits, write_max_words, 0, 0] + [False] * 21 + [word_swap, bit_reversal])
    assert len(row) == len(COLUMNS["DeviceParameters"])
    return row


def render(tables):
    """The file's text (a str with CR LF line ends) for a dict of table name -> rows."""
    lines = []
    for table in TABLE_ORDER:
        lines.append("#" + table)
        lines.append(",".join(COLUMNS[table]))
        for row in tables.get(table, []):
            assert len(row) == len(COLUMNS[table]), (table, row)
            lines.append(",".join(field(value) for value in row))
    return "".join(line + "\r\n" for line in lines)


def encode(text, encoding):
    if encoding == "utf-16":
        return b"\xff\xfe" + text.encode("utf-16-le")
    return text.encode("cp1252")


# Kinds of generated items: (name, area, data type, registers or bits it takes, extras).
ITEM_KINDS = [
    ("Pressure", 1, 3, 1, {"conversion": 1, "limit_alarm": 1}),
    ("Status", 3, 7, 1, {}),
    ("Counter", 5, 4, 2, {}),
    ("Total", 7, 8, 2, {}),
    ("Temperature", 9, 10, 2, {"conversion": 2}),
    ("Input", 0, 1, 1, {"digital_alarm": 1}),
    ("Output", 2, 1, 1, {}),
    ("Label", 11, 16, 4, {"string_length": 8}),
    ("Flag", 3, 1, 1, {"bit_field": True}),
    ("Profile", 12, 3, 4, {"array_length": 4}),
    ("Memory", 4, 1, 1, {}),
    ("Latch", 6, 1, 1, {}),
    ("Relay", 8, 1, 1, {}),
    ("Setpoint", 10, 10, 2, {"read_only": True}),
]
ALARM_EVERY = 25  # every 25th item of an alarmable kind takes part in its alarm


def generate(devices, items, base_port, alarms=True):
    tables = {table: [] for table in TABLE_ORDER}
    tables["Conversions"] = [
        [1, 0, "Pressure 0-10 bar", 0, 1, 0.0, 10.0, 0.0, 4000.0, 1, 0.0, 0.0],
        [2, 0, "Temperature -20..120 °C", 0, 1, -20.0, 120.0, 0.0, 14000.0, 2, -10.0, 110.0],
    ]
    signal_names = ["Read counter", "Write counter", "Noise", "Ramp", "Sine", "Square", "Triangle", "Staircase"]
    tables["SimulationSignals"] = [[i + 1, 0, name, 0, i, 50.0, 50.0, 60.0, 0.0, 0.5, 4]
                                   for i, name in enumerate(signal_names)]
    tables["DigitalAlarmDefinitions"] = [
        [1, 0, "Input active", 0, 1.0, True, "Input back to normal", True, True, "Input active", 500, True]]
    tables["LimitAlarmDefinitions"] = [
        [1, 0, "Pressure", 0, 1.0, True, "Pressure normal", 1.0,
         True, 0.5, "Pressure very low", 700, True,
         True, 1.5, "Pressure low", 500, False,
         True, 8.0, "Pressure high", 500, False,
         True, 9.5, "Pressure very high", 800, True]]
    tables["DeviceParameters"] = [device_parameters(2, "Default", read_max_bits=800, read_max_words=100,
                                                    write_max_bits=800, write_max_words=100)]
    folder_id = 0
    item_id = 0
    root_share = max(1, items // 10) if items > 1 else items
    for d in range(1, devices + 1):
        device_name = f"PLC{d:03d}"
        tables["Devices"].append(device(d, device_name, (base_port + d - 1) % 65536))
        next_address = {}
        flag_word = 0
        flag_count = 0
        folders_of_device = []
        in_folders = items - root_share
        for f in range((in_folders + 99) // 100):
            folder_id += 1
            folders_of_device.append(folder_id)
            tables["Folders"].append(folder(folder_id, d, 0, f"Unit{f + 1:02d}"))
        for i in range(items):
            name, area, data_type, size, extras = ITEM_KINDS[i % len(ITEM_KINDS)]
            round_number = i // len(ITEM_KINDS)
            length = extras.get("array_length", 0)
            bit_field = None
            if extras.get("bit_field"):
                # Sixteen flags share one word, one bit each.
                if flag_count % 16 == 0:
                    flag_word = next_address.get(area, 0)
                    next_address[area] = flag_word + 1
                bit_field = (flag_count % 16, 1)
                flag_count += 1
                address = flag_word
            else:
                address = next_address.get(area, 0)
                next_address[area] = address + size * max(1, length)
            item_id += 1
            alarmed = alarms and round_number % ALARM_EVERY == 0
            options = {
                "conversion": extras.get("conversion", 0),
                "array_length": length,
                "string_length": extras.get("string_length", 0),
                "bit_field": bit_field,
                "digital_alarm": extras.get("digital_alarm", 0) if alarmed else 0,
                "limit_alarm": extras.get("limit_alarm", 0) if alarmed else 0,
                "read_only": extras.get("read_only", False),
            }
            item_name = f"{name}{i + 1:04d}"
            text = f"{device_name} {name.lower()} {i + 1}"
            if i < root_share:
                row = data_item(item_id, d, item_name, area=area, address=address, data_type=data_type,
                                item_text=text, **options)
                tables["DataItemsRoot"].append(row)
            else:
                parent = folders_of_device[(i - root_share) // 100]
                row = data_item(item_id, parent, item_name, area=area, address=address, data_type=data_type,
                                item_text=text, **options)
                tables["DataItems"].append(row)
    return tables


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--devices", type=int, default=2, help="number of PLC devices (default 2)")
    parser.add_argument("--items", type=int, default=10, help="data items per device (default 10)")
    parser.add_argument("--base-port", type=int, default=15010, help="port of the first device (default 15010)")
    parser.add_argument("--encoding", choices=["windows-1252", "utf-16"], default="windows-1252",
                        help="file encoding (default windows-1252)")
    parser.add_argument("--output", help="file to write (default: standard output)")
    parser.add_argument("--no-alarms", action="store_true",
                        help="no item takes part in an alarm, so that nothing polls the PLCs until a client asks")
    args = parser.parse_args(argv)
    if args.devices < 0 or args.items < 0:
        parser.error("--devices and --items must not be negative")
    data = encode(render(generate(args.devices, args.items, args.base_port, alarms=not args.no_alarms)), args.encoding)
    if args.output:
        with open(args.output, "wb") as out:
            out.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
