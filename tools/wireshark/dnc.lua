-- Wireshark dissector for the DNC servers' UDP traffic:
--   dncudp  the DNC datagrams between dncudp and the module nodes (port 31232) or the routing
--           computer (port 25088), standard and routing requests and their answers;
--   dncsvc  the USB server's UDP service (port 13826): server and terminal messages, answers.
-- Use: wireshark -X lua_script:tools/wireshark/dnc.lua, or copy it to ~/.local/lib/wireshark/plugins/.
-- Every field is little-endian.

local DNC_PORT = 31232
local ROUTING_PORT = 25088
local SERVICE_PORT = 13826
local TAG = 0x7A00
local REQUEST_MARKER = 1
local ROUTING_SIZE = 256

local type_names = {
  [0] = "LeseInfo", [1] = "LadeDaten", [2] = "LeseDaten", [3] = "LadeFunktion", [4] = "LeseStatus",
  [5] = "DebugFkt", [6] = "LadeDumpDaten", [7] = "LeseDumpDaten", [8] = "LadeDumpNutDaten",
  [9] = "LeseDumpNutDaten", [10] = "LeseBusInData", [11] = "LadeBusInData", [12] = "LeseBusOutData",
  [13] = "LadeBusOutData",
}

local data_kinds = {
  [0] = "D_Header", [1] = "D_Param", [2] = "D_Text", [3] = "D_Jump", [4] = "D_Code", [5] = "D_Tables",
  [6] = "D_Kurve", [7] = "D_KurvenHeader", [8] = "D_ReglerParam", [9] = "D_EE_Data", [10] = "D_EE_U_Data",
}
local dump_kinds = {
  [0] = "Dmp_StatRam", [1] = "Dmp_Dump", [2] = "Dmp_URam", [3] = "Dmp_ITable", [4] = "Dmp_Table0",
  [5] = "Dmp_Table1", [6] = "Dmp_Table2", [7] = "Dmp_Table3", [8] = "Dmp_STable0", [9] = "Dmp_STable1",
  [10] = "Dmp_STable2", [11] = "Dmp_STable3", [12] = "Dmp_RTable", [13] = "Dmp_SysBlock",
  [14] = "Dmp_BusConfig", [15] = "Dmp_TermIn",
}
local nut_kinds = {
  [0] = "Nut_Parameter", [1] = "Nut_Tooldata", [2] = "Nut_FinalVal", [3] = "Nut_UnitData", [4] = "Nut_Save",
  [5] = "Nut_GetAndDelFinalVal", [6] = "Nut_SptVal",
}
-- Sub-type names by DNC type; types without sub-types have none.
local sub_type_names = {
  [1] = data_kinds, [2] = data_kinds,
  [3] = { [0] = "F_Set_Betriebsart", [1] = "F_Set_OSC_Mode", [2] = "F_Set_Flash", [3] = "F_Set_Terminal_Mode",
          [4] = "F_Set_BurnUser" },
  [4] = { [0] = "S_Get_Betriebsart", [1] = "S_Get_OSC_Mode", [2] = "S_Get_Flash" },
  [5] = { [0] = "Dbg_Cmd_Get_Accus", [1] = "Dbg_Cmd_Set_Accus", [2] = "Dbg_Cmd_Get_Status",
          [3] = "Dbg_Cmd_Set_Ctrl", [4] = "Dbg_Cmd_Get_Cmd", [5] = "Dbg_Cmd_Exec_Cmd", [6] = "Dbg_Cmd_Stop",
          [7] = "Dbg_Cmd_GetHandle", [8] = "Dbg_Cmd_SetHandle" },
  [6] = dump_kinds, [7] = dump_kinds, [8] = nut_kinds, [9] = nut_kinds,
}
-- Request data bytes (from the sub-type on) by DNC type: a standard request is this + 6.
local request_data = { [0] = 0, 132, 4, 6, 2, 18, 134, 6, 136, 8, 0, 16, 0, 16 }

-- ---- the DNC datagrams ------------------------------------------------------------------------
local dnc = Proto("dncudp", "DNC UDP datagram")
local f = dnc.fields
f.kind = ProtoField.string("dncudp.kind", "Datagram")
f.tag = ProtoField.uint16("dncudp.tag", "Tag", base.HEX)
f.module = ProtoField.uint8("dncudp.module_address", "Module address", base.DEC)
f.control = ProtoField.uint8("dncudp.control", "Control", base.HEX)
f.cnc = ProtoField.uint8("dncudp.cnc", "CNC", base.DEC)
f.axis = ProtoField.uint8("dncudp.axis", "Axis", base.DEC)
f.marker = ProtoField.uint8("dncudp.marker", "Marker", base.DEC)
f.echo = ProtoField.uint8("dncudp.echo", "Echo", base.DEC)
f.answer_axis = ProtoField.uint8("dncudp.answer_axis", "Answer axis", base.DEC)
f.type = ProtoField.uint8("dncudp.type", "DNC type", base.DEC, type_names)
f.seq = ProtoField.uint8("dncudp.sequence", "Sequence", base.DEC)
f.sub_type = ProtoField.uint8("dncudp.sub_type", "Sub-type", base.DEC)
f.sub_type_name = ProtoField.string("dncudp.sub_type_name", "Sub-type name")
f.count = ProtoField.uint8("dncudp.count", "Count", base.DEC)
f.data = ProtoField.bytes("dncudp.data", "Data")
f.padding = ProtoField.bytes("dncudp.padding", "Padding")

local function add_data(tree, buf, off, dnc_type, length)
  if length <= 0 or off >= buf:len() then return end
  length = math.min(length, buf:len() - off)
  local names = sub_type_names[dnc_type]
  if names then
    local st = buf(off, 1):uint()
    tree:add_le(f.sub_type, buf(off, 1))
    tree:add(f.sub_type_name, buf(off, 1), names[st] or ("unknown " .. st))
    if length >= 2 then tree:add_le(f.count, buf(off + 1, 1)) end
  end
  tree:add(f.data, buf(off, length))
end

local function sub_name(dnc_type, buf, off)
  local names = sub_type_names[dnc_type]
  if not names or off >= buf:len() then return "" end
  local st = buf(off, 1):uint()
  return " " .. (names[st] or ("sub-type " .. st))
end

-- Type, sequence and data follow each other in every layout: the three from type_off on. Returns
-- the info text's part and the type.
local function add_command(tree, buf, type_off, data_length)
  local t = buf(type_off, 1):uint()
  tree:add_le(f.type, buf(type_off, 1))
  tree:add_le(f.seq, buf(type_off + 1, 1))
  add_data(tree, buf, type_off + 2, t, data_length)
  return string.format("%s%s seq %d", type_names[t] or ("type " .. t), sub_name(t, buf, type_off + 2),
    buf(type_off + 1, 1):uint()), t
end

function dnc.dissector(buf, pinfo, root)
  local len = buf:len()
  if len < 4 then return 0 end
  pinfo.cols.protocol = "DNC"
  local tree = root:add(dnc, buf(), "DNC UDP datagram")
  local is_request = len >= 6 and buf(0, 2):le_uint() == TAG
  if is_request then
    local standard_type = buf(4, 1):uint()
    local standard = buf(3, 1):uint() == REQUEST_MARKER and request_data[standard_type] ~= nil
        and len == request_data[standard_type] + 6
    if not standard and len == ROUTING_SIZE and len >= 8 and buf(5, 1):uint() == REQUEST_MARKER then
      tree:add(f.kind, buf(0, 0), "routing request")
      tree:add_le(f.tag, buf(0, 2))
      tree:add_le(f.control, buf(2, 1))
      tree:add_le(f.cnc, buf(3, 1))
      tree:add_le(f.axis, buf(4, 1))
      tree:add_le(f.marker, buf(5, 1))
      local n = request_data[buf(6, 1):uint()] or (len - 8)
      local what = add_command(tree, buf, 6, n)
      if 8 + n < len then tree:add(f.padding, buf(8 + n, len - 8 - n)) end
      pinfo.cols.info = string.format("Routing request C:%d A:%d %s", buf(3, 1):uint(), buf(4, 1):uint(), what)
      return len
    end
    tree:add(f.kind, buf(0, 0), "standard request")
    tree:add_le(f.tag, buf(0, 2))
    tree:add_le(f.module, buf(2, 1))
    tree:add_le(f.marker, buf(3, 1))
    pinfo.cols.info = string.format("Request module %d %s", buf(2, 1):uint(), add_command(tree, buf, 4, len - 6))
    return len
  end
  tree:add(f.kind, buf(0, 0), "answer")
  tree:add_le(f.echo, buf(0, 1))
  tree:add_le(f.answer_axis, buf(1, 1))
  pinfo.cols.info = string.format("Answer axis %d %s", buf(1, 1):uint(), add_command(tree, buf, 2, len - 4))
  return len
end

-- ---- the USB server's UDP service -------------------------------------------------------------
local svc = Proto("dncsvc", "DNC USB server UDP service")
local g = svc.fields
local msg_types = { [1] = "terminal message", [2] = "server message" }
local server_cmds = { [1] = "LOGIN", [2] = "LOGOUT", [127] = "E_SERVERCMD_PING" }
local terminal_cmds = { [0] = "start", [1] = "stop", [2] = "read", [3] = "write" }
local results = { [0] = "success", [2] = "write failed", [7] = "no converter" }
g.kind = ProtoField.string("dncsvc.kind", "Datagram")
g.reply_port = ProtoField.uint16("dncsvc.reply_port", "Reply port", base.DEC)
g.msg_type = ProtoField.int32("dncsvc.msg_type", "MsgType", base.DEC, msg_types)
g.ok_cnt = ProtoField.uint32("dncsvc.ok_cnt", "OkCnt", base.DEC)
g.server_cmd = ProtoField.int32("dncsvc.server_command", "Server command", base.DEC, server_cmds)
g.terminal_cmd = ProtoField.int32("dncsvc.terminal_command", "Terminal command", base.DEC, terminal_cmds)
g.param = ProtoField.int32("dncsvc.parameter", "Parameter", base.DEC)
g.stream_port = ProtoField.uint16("dncsvc.stream_port", "Stream port", base.DEC)
g.char_count = ProtoField.uint8("dncsvc.char_count", "Characters", base.DEC)
g.chars = ProtoField.bytes("dncsvc.chars", "Text")
g.result = ProtoField.uint8("dncsvc.result", "Result", base.DEC, results)
g.identity = ProtoField.stringz("dncsvc.identity", "Identity")
g.stream = ProtoField.bytes("dncsvc.stream", "Terminal stream")

local SERVER_MSG, SERVER_ANSWER = 142, 142
local TERMINAL_MSG, TERMINAL_ANSWER = 259, 260

function svc.dissector(buf, pinfo, root)
  local len = buf:len()
  pinfo.cols.protocol = "DNCSVC"
  local tree = root:add(svc, buf(), "DNC USB server UDP service")
  -- Terminal stream blocks carry no header: anything else the service sends that is no answer.
  local from_service = pinfo.src_port == SERVICE_PORT
  if len < 14 or (from_service and len ~= SERVER_ANSWER and len ~= TERMINAL_ANSWER) then
    if from_service then
      tree:add(g.kind, buf(0, 0), "terminal stream")
      if len > 0 then tree:add(g.stream, buf()) end
      pinfo.cols.info = string.format("Terminal stream, %d bytes", len)
    else
      tree:add(g.kind, buf(0, 0), "malformed (short)")
      pinfo.cols.info = string.format("Short datagram, %d bytes", len)
    end
    return len
  end
  local msg_type = buf(2, 4):le_int()
  local command = buf(10, 4):le_int()
  local answer = from_service
  tree:add(g.kind, buf(0, 0), answer and "answer" or "request")
  tree:add_le(g.reply_port, buf(0, 2))
  tree:add_le(g.msg_type, buf(2, 4))
  tree:add_le(g.ok_cnt, buf(6, 4))
  local what
  if msg_type == 2 then
    tree:add_le(g.server_cmd, buf(10, 4))
    what = server_cmds[command] or ("command " .. command)
    if answer and command == 127 and len >= 15 then tree:add(g.identity, buf(14, math.min(128, len - 14))) end
  elseif msg_type == 1 then
    tree:add_le(g.terminal_cmd, buf(10, 4))
    what = "terminal " .. (terminal_cmds[command] or ("command " .. command))
    if len >= 18 then tree:add_le(g.param, buf(14, 4)) end
    if answer then
      if len >= 20 then
        tree:add_le(g.result, buf(18, 1))
        if command == 2 then
          local n = buf(19, 1):uint()
          tree:add_le(g.char_count, buf(19, 1))
          if n > 0 and len >= 20 then tree:add(g.chars, buf(20, math.min(n, len - 20))) end
        end
      end
    elseif command == 0 and len >= 20 then
      tree:add_le(g.stream_port, buf(18, 2))
    elseif command == 3 and len >= 19 then
      local n = buf(18, 1):uint()
      tree:add_le(g.char_count, buf(18, 1))
      if n > 0 and len > 19 then tree:add(g.chars, buf(19, math.min(n, len - 19))) end
    end
  else
    what = "MsgType " .. msg_type
  end
  pinfo.cols.info = string.format("%s %s OkCnt %d", answer and "Answer" or "Request", what, buf(6, 4):le_uint())
  return len
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(DNC_PORT, dnc)
udp_port:add(ROUTING_PORT, dnc)
udp_port:add(SERVICE_PORT, svc)
