// The M12 message catalogue.  Lengths are not carried on the wire: each
// message's length is that of its format string, which spells the frame
// byte by byte -- "@@", the identifier, one mnemonic letter per payload
// byte, "C" for the checksum, CR LF.  The letters are for the reader only.
#include "oncore_m12.h"

#include <err.h>
#include <stdlib.h>
#include <string.h>

namespace oncore_m12 {

// Commands to the receiver.
const char *const oncore_m12_request[] = {
    "@@APpC\r\n",
    "@@AQpC\r\n",
    "@@AgpC\r\n",
    "@@AmpppppC\r\n",
    "@@AopC\r\n",
    "@@ApaaaaoooohhhhmmmmssssC\r\n",
    "@@AqpC\r\n",
    "@@AsaaaaoooohhhhmC\r\n",
    "@@AwpC\r\n",
    "@@AyppppC\r\n",
    "@@AzppppC\r\n",
    "@@BbpC\r\n",
    "@@BdpC\r\n",
    "@@BepC\r\n",
    "@@Bfpppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppC\r\n",
    "@@BjpC\r\n",
    "@@BopC\r\n",
    "@@BppC\r\n",
    "@@CbppddddddddddddddddddddddddC\r\n",
    "@@CfC\r\n",
    "@@CjC\r\n",
    "@@CoppppppppppppppppppppppC\r\n",
    "@@GaaaaaoooohhhhmC\r\n",
    "@@GbmdyyhmsxxxC\r\n",
    "@@GcpC\r\n",
    "@@GdpC\r\n",
    "@@GepC\r\n",
    "@@GfppC\r\n",
    "@@GjC\r\n",
    "@@GkppppppC\r\n",
    "@@HapC\r\n",
    "@@HbpC\r\n",
    "@@HnpC\r\n",
    "@@IaC\r\n",
    "@@TrpC\r\n",
    nullptr,
};

// Messages from the receiver.
const char *const oncore_m12_response[] = {
    "@@AMppppC\r\n",
    "@@ANpC\r\n",
    "@@AOpC\r\n",
    "@@APpC\r\n",
    "@@AQpC\r\n",
    "@@ASpC\r\n",
    "@@AapppC\r\n",
    "@@AbpppC\r\n",
    "@@AcppppC\r\n",
    "@@AdppppC\r\n",
    "@@AeppppC\r\n",
    "@@AfppppppppC\r\n",
    "@@AgpC\r\n",
    "@@AmpppppC\r\n",
    "@@ApppppppppppppppppppC\r\n",
    "@@AqpC\r\n",
    "@@AspppppppppppppC\r\n",
    "@@AtpC\r\n",
    "@@AupppppC\r\n",
    "@@AvpC\r\n",
    "@@AwpC\r\n",
    "@@AyppppC\r\n",
    "@@AzppppC\r\n",
    "@@Bbnsddeaahsddeaahsddeaahsddeaahsddeaahsddeaahsddeaahsddeaahsddeaahsdde"
    "aahsddeaahsddeaahC\r\n",
    "@@BdppppppppppppppppC\r\n",
    "@@BjpC\r\n",
    "@@BopC\r\n",
    "@@CbppddddddddddddddddddddddddC\r\n",
    "@@Ccpppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppC\r\n",
    "@@CepppppppppppppppppppppppppppppppppppppppppppppC\r\n",
    "@@CfC\r\n",
    "@@ChppC\r\n",
    "@@Cjpppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppC\r\n",
    "@@CkC\r\n",
    "@@CoppppppppppppppppppppppC\r\n",
    "@@Eapppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pC\r\n",
    "@@EnppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppC\r\n",
    "@@EppppppppppppppppppppppppppppppppppppppppppppppppppppppppppC\r\n",
    "@@Erpppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppC\r\n",
    "@@FappC\r\n",
    "@@GapppppppppppppC\r\n",
    "@@GbppppppppppC\r\n",
    "@@GcpC\r\n",
    "@@GdpC\r\n",
    "@@GepC\r\n",
    "@@GfppC\r\n",
    "@@GjpfyymdtiiiihmsC\r\n",
    "@@GkppppppC\r\n",
    "@@HamdyyhmsffffaaaaoooohhhhxxxxAAAAOOOOHHHHxxxxxxxxxxDDVTnmsissnmsissnms"
    "issnmsissnmsissnmsissnmsissnmsissnmsissnmsissnmsissnmsissrrxxccoooottush"
    "mssssssC\r\n",
    "@@HbpppppppppppppppppppppppppppppppppppppppppppppppC\r\n",
    "@@Hnpsyrrxxxddxnoooonoooonoooonoooonoooonoooonoooonoooonoooonoooonoooono"
    "oooC\r\n",
    "@@Hrpppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppC\r\n",
    "@@IasssC\r\n",
    "@@SzpC\r\n",
    "@@Trpppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
    "ppppppppppppppppppC\r\n",
    nullptr,
};

namespace {

// Reads the two identifier bytes as one big-endian number: "Ia" is 73 * 256 + 97 = 18785.
// parse_buffer() passes in whatever bytes arrived, so results run from 0 to 65535 and the table
// has to cover them all. The bytes must stay unsigned, or values from 0x80 up would give a
// negative index.
int msg_index(const unsigned char *id) { return id[0] * 256 + id[1]; }

// Finds or creates the entry of the identifier in bytes 2-3 of `format`.
struct oncore_msg *entry_for(const char *format)
{
    // Skips the "@@"; the cast to unsigned makes the index agree with the one oncore_lookup()
    // computes from received bytes.
    const auto *id = reinterpret_cast<const unsigned char *>(format) + 2;
    // A reference into the table, so that the assignment below fills the slot itself and the next
    // format with this identifier finds the entry.
    struct oncore_msg *&slot = oncore_msgs[msg_index(id)];
    if (!slot) {
        // The zeroing matters: a length of 0 means that the direction has no format, and a null
        // handler means that frame() calls none.
        slot = static_cast<struct oncore_msg *>(calloc(1, sizeof(struct oncore_msg)));
        // Ends the program, so callers may use the result without a test.
        if (!slot)
            err(1, "calloc() failed");
    }
    return slot;
}

} // namespace

// Builds the table in two passes, commands first and then messages from the receiver, so that both
// directions of one identifier share an entry: "Ia" gets rq_len 7 and rs_len 10. Must run before
// the first lookup, and once only unless free_oncore_tables() comes between, or the earlier table
// is lost. Handlers are not set here.
int init_oncore_tables(void)
{
    oncore_msgs = static_cast<struct oncore_msg **>(calloc(MSG_INDEX_SIZE, sizeof *oncore_msgs));
    // Failure to get the table itself is reported to the caller, unlike failure to get an entry.
    if (!oncore_msgs) {
        Log(Lwarn, "Could not allocate memory.");
        return -1;
    }
    // The null pointer at the end of each list stops the loop; a new format has to go before it.
    for (const char *const *p = oncore_m12_request; *p; p++) {
        struct oncore_msg *mp = entry_for(*p);
        // CR and LF are one character each in the string, so its length is the frame's length on
        // the wire.
        mp->rq_len = static_cast<int>(strlen(*p));
        mp->rq_format = *p;
    }
    // Identifiers that occur only as commands, such as "Be", keep rs_len 0, and parse_buffer()
    // skips such a frame as noise. Within one list an identifier may occur only once, since a
    // second format would replace the first.
    for (const char *const *p = oncore_m12_response; *p; p++) {
        struct oncore_msg *mp = entry_for(*p);
        // parse_buffer() waits for exactly this many bytes, so one letter too many or too few in a
        // format makes it cut the stream in the wrong place.
        mp->rs_len = static_cast<int>(strlen(*p));
        mp->rs_format = *p;
    }
    return 0;
}

// Returns null for an unknown identifier and also while no table exists. The entry still belongs
// to the table, so callers must not free it or keep it past free_oncore_tables().
struct oncore_msg *oncore_lookup(const unsigned char *id)
{
    return oncore_msgs ? oncore_msgs[msg_index(id)] : nullptr;
}

void free_oncore_tables(void)
{
    if (!oncore_msgs)
        return;
    // Unused slots are null, which free() accepts; the formats are string literals and are not
    // freed.
    for (int i = 0; i < MSG_INDEX_SIZE; i++)
        free(oncore_msgs[i]);
    free(oncore_msgs);
    // Makes a second call return at once and later lookups find nothing instead of freed memory.
    oncore_msgs = nullptr;
}

} // namespace oncore_m12
